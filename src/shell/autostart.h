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

// Start at login as an XDG autostart entry, <config>/autostart/<identifier>.desktop, whose
// command is the program's own path followed by the launch arguments.
class XdgAutostart : public Autostart {
 public:
  struct Options {
    std::string identifier;               // the entry's file name without ".desktop"
    std::string name;                     // shown in the desktop's list of startup programs
    std::filesystem::path executable;     // absolute
    std::vector<std::string> arguments;   // after the program's path, e.g. {"--minimized"}
    std::filesystem::path config_folder;  // $XDG_CONFIG_HOME, or ~/.config
  };

  // The running program's path (from /proc/self/exe) and the user's configuration folder.
  static Result<std::unique_ptr<XdgAutostart>> for_this_program(std::string identifier,
                                                                std::string name,
                                                                std::vector<std::string> arguments);

  explicit XdgAutostart(Options options);

  // True when the entry exists and the desktop has not been told to skip it.
  Result<bool> is_enabled() const override;
  // Writes (or rewrites) the entry.
  Result<void> enable() const override;
  // Removes the entry; done already when there is none.
  Result<void> disable() const override;

  const std::filesystem::path& entry_path() const { return entry_path_; }

 private:
  Options options_;
  std::filesystem::path entry_path_;
};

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

}  // namespace kestrin::shell
