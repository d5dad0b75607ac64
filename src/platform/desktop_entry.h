#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The desktop's own files for the program: desktop entries (start at login, the URL scheme
// handler) and the user's mimeapps.list. The texts are portable; the writers are the Linux
// layer's.
namespace kestrin::platform {

// One argument of an Exec key as the Desktop Entry Specification quotes it: in double quotes,
// with `"`, `` ` ``, `$` and `\` escaped, when it holds a reserved character; `%` doubled so it
// is never a field code.
std::string quote_exec_argument(std::string_view argument);

// A value of type string in a desktop entry: backslash, newline, tab and carriage return
// escaped, the form a key file reader turns back into the text.
std::string escape_desktop_entry_string(std::string_view text);

// The full text of the autostart entry.
Result<std::string> autostart_entry_text(std::string_view name,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments);

// Whether an autostart entry's text tells the desktop to skip it: Hidden, or the switch of
// GNOME's and other desktops' startup-program lists, in its [Desktop Entry] group.
bool autostart_entry_is_switched_off(std::string_view text);

// Whether text is a URL scheme name as the URL Standard writes it after parsing: a lower-case
// ASCII letter, then lower-case letters, digits, '+', '-' or '.'.
bool is_scheme_name(std::string_view text);

// Makes the running program the desktop's handler of the schemes; identifier names its
// files, name is shown for it.
Result<void> register_scheme_handler(std::string_view identifier, std::string_view name,
                                     const std::vector<std::string>& schemes);

// The name of the scheme handler's desktop entry without ".desktop": what the desktop knows
// the running program by (notifications name it for their icon).
std::string scheme_handler_entry_name(std::string_view identifier);

// mimeapps.list text with desktop_id as the default of mime_type in [Default Applications];
// every other line is kept as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id);

}  // namespace kestrin::platform
