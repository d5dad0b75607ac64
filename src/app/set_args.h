#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kestrin {

// The argument of desktop_set: each setting given, or absent to leave it unchanged.
struct SetArgs {
  std::optional<bool> closeToTray;
  std::optional<bool> autostart;
};

Result<SetArgs> read_set_args(json::Value value);

// The longest key code a page may set; the longest KeyboardEvent.code name is far shorter.
inline constexpr std::size_t kMaxKeyCodeBytes = 64;

// A key code the page sets (set_ptt's code, set_keys' mute and deafen): a string of at most
// kMaxKeyCodeBytes printable ASCII characters, or empty for none.
Result<std::string> read_key_code(json::Value value);

}  // namespace kestrin
