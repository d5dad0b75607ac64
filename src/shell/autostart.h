#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrin::shell {

// Start at login. Error texts are written for the user, who sees them when a change fails.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() const = 0;
  virtual Result<void> enable() const = 0;
  virtual Result<void> disable() const = 0;
};

// Start at login for the running program: its entry, named by identifier, shows name and
// starts the program with arguments (e.g. {"--minimized"}).
Result<std::unique_ptr<Autostart>> make_autostart(std::string identifier, std::string name,
                                                  std::vector<std::string> arguments);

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

}  // namespace kestrin::shell
