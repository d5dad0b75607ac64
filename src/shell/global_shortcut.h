#pragma once

#include <cstdint>
#include <string>

namespace kestrin::shell {

// A key with its modifiers, as the global-shortcut facility registers it.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string code;  // a KeyboardEvent.code name, "KeyA"

  bool operator==(const Shortcut&) const = default;
};

}  // namespace kestrin::shell
