#include "hook/keys.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace kestrin::hook {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 43> kSingleKeys = {{
    {"Backspace", 8},
    {"Tab", 9},
    {"Enter", 13},
    {"Pause", 19},
    {"CapsLock", 20},
    {"Space", 32},
    {"PageUp", 33},
    {"PageDown", 34},
    {"End", 35},
    {"Home", 36},
    {"ArrowLeft", 37},
    {"ArrowUp", 38},
    {"ArrowRight", 39},
    {"ArrowDown", 40},
    {"PrintScreen", 44},
    {"Insert", 45},
    {"Delete", 46},
    {"ContextMenu", 93},
    {"NumpadMultiply", 106},
    {"NumpadAdd", 107},
    {"NumpadSubtract", 109},
    {"NumpadDecimal", 110},
    {"NumpadDivide", 111},
    {"NumLock", 144},
    {"ScrollLock", 145},
    {"ShiftLeft", 160},
    {"ShiftRight", 161},
    {"ControlLeft", 162},
    {"ControlRight", 163},
    {"AltLeft", 164},
    {"AltRight", 165},
    {"Semicolon", 186},
    {"Equal", 187},
    {"Comma", 188},
    {"Minus", 189},
    {"Period", 190},
    {"Slash", 191},
    {"Backquote", 192},
    {"BracketLeft", 219},
    {"Backslash", 220},
    {"BracketRight", 221},
    {"Quote", 222},
    {"IntlBackslash", 226},
}};

// The number of "F<n>": unsigned decimal, one optional leading '+', leading zeros allowed; none
// for any other character, an empty number or a value beyond 32 bits.
std::optional<std::uint32_t> function_key_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> single_character_after(std::string_view text, std::string_view prefix,
                                                    char first, char last, std::uint32_t base) {
  if (text.size() != prefix.size() + 1 || !text.starts_with(prefix)) return std::nullopt;
  const char c = text.back();
  if (c < first || c > last) return std::nullopt;
  return base + static_cast<std::uint32_t>(c - first);
}

}  // namespace

std::optional<std::uint32_t> mouse_button_code(std::string_view text) {
  if (text == "Mouse3") return kMiddleButton;
  if (text == "Mouse4") return kFirstSideButton;
  if (text == "Mouse5") return kSecondSideButton;
  return std::nullopt;
}

std::optional<std::uint32_t> key_code_to_vk(std::string_view text) {
  if (auto letter = single_character_after(text, "Key", 'A', 'Z', 65)) return letter;
  if (auto digit = single_character_after(text, "Digit", '0', '9', 48)) return digit;
  if (auto numpad = single_character_after(text, "Numpad", '0', '9', 96)) return numpad;
  if (text.starts_with('F')) {
    if (auto n = function_key_number(text.substr(1)); n && *n >= 1 && *n <= 24) return 111 + *n;
  }
  for (const auto& [name, vk] : kSingleKeys) {
    if (name == text) return vk;
  }
  return std::nullopt;
}

Result<std::string> read_key_code(json::Value value) {
  auto code = json::read_string(value);
  if (!code) return code;
  if (code->size() > kMaxKeyCodeBytes) {
    return make_error("key code of " + std::to_string(code->size()) + " bytes, expected at most " +
                      std::to_string(kMaxKeyCodeBytes));
  }
  const bool printable = std::all_of(code->begin(), code->end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (!printable) {
    std::string shown;
    json::append_string(shown, *code);
    return make_error("invalid value: string " + shown + ", expected printable ASCII");
  }
  return code;
}

}  // namespace kestrin::hook
