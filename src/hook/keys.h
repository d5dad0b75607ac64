#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace kestrin::hook
