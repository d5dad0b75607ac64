#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrin::platform {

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

}  // namespace kestrin::platform
