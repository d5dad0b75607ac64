#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/autostart.h"

namespace kestrin::platform {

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

  // The running program's path and the user's configuration folder.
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

}  // namespace kestrin::platform
