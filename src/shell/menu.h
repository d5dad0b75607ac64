#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin::shell {

// One item of a menu that the program changes after building it.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(std::string_view text) = 0;
};

}  // namespace kestrin::shell
