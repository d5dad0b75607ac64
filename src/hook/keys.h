#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

// The key texts the page names its keys with: KeyboardEvent.code names ("Backquote", "KeyA",
// "F13") and "Mouse3" to "Mouse5" for the middle and the two side buttons.
namespace kestrin::hook {

// Mouse button codes of the hooks.
inline constexpr std::uint32_t kMiddleButton = 3;
inline constexpr std::uint32_t kFirstSideButton = 4;
inline constexpr std::uint32_t kSecondSideButton = 5;

// "Mouse3", "Mouse4" and "Mouse5" exactly; none for every other text.
std::optional<std::uint32_t> mouse_button_code(std::string_view text);

// The Windows virtual-key code of a KeyboardEvent.code name; none for keys the hooks do not
// watch (Escape, the Meta keys, media keys, ...) and for anything that is not a code name.
std::optional<std::uint32_t> key_code_to_vk(std::string_view text);

// The longest key code a page may set; the longest KeyboardEvent.code name is far shorter.
inline constexpr std::size_t kMaxKeyCodeBytes = 64;

// A key code the page sets (set_ptt's code, set_keys' mute and deafen): a string of at most
// kMaxKeyCodeBytes printable ASCII characters, or empty for none.
Result<std::string> read_key_code(json::Value value);

}  // namespace kestrin::hook
