#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hook/keys.h"
#include "platform/input_hook.h"
#include "shell/global_shortcut.h"

namespace kestrin::hook {
namespace {

TEST(HookKeys, MouseButtonCodes) {
  EXPECT_EQ(mouse_button_code("Mouse3"), 3u);
  EXPECT_EQ(mouse_button_code("Mouse4"), 4u);
  EXPECT_EQ(mouse_button_code("Mouse5"), 5u);
  for (const char* none : {"Mouse1", "Mouse2", "Mouse6", "Mouse9", "mouse3", "Mouse33", "Mouse",
                           "Mouse3 ", " Mouse3", ""}) {
    EXPECT_EQ(mouse_button_code(none), std::nullopt) << none;
  }
}

TEST(HookKeys, VirtualKeyCodes) {
  const struct {
    const char* text;
    std::uint32_t vk;
  } known[] = {
      {"KeyA", 65},
      {"KeyZ", 90},
      {"Digit0", 48},
      {"Digit9", 57},
      {"Numpad0", 96},
      {"Numpad9", 105},
      {"F1", 112},
      {"F24", 135},
      {"F01", 112},
      {"F+1", 112},
      {"F0012", 123},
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
  };
  for (const auto& key : known) EXPECT_EQ(key_code_to_vk(key.text), key.vk) << key.text;

  for (const char* none : {"Escape",
                           "MetaLeft",
                           "MetaRight",
                           "NumpadEnter",
                           "NumpadEqual",
                           "NumpadComma",
                           "IntlRo",
                           "IntlYen",
                           "BrowserBack",
                           "MediaPlayPause",
                           "AudioVolumeUp",
                           "keya",
                           "f1",
                           "Key",
                           "KeyAB",
                           "Keya",
                           "Digit",
                           "Digit10",
                           "Numpad",
                           "Numpad12",
                           "F0",
                           "F25",
                           "F-1",
                           "F",
                           "F+",
                           "F++1",
                           "F12a",
                           "F 1",
                           "F4294967296",
                           "F4294967409",
                           "F99999999999999999999",
                           "backquote",
                           "Backquote ",
                           "",
                           "Mouse4"}) {
    EXPECT_EQ(key_code_to_vk(none), std::nullopt) << none;
  }
}

// Every key the hooks can watch must reach them: the platform's key table knows its name.
TEST(HookKeys, EveryWatchedKeyHasANativeKey) {
  std::string names[] = {"Backspace",      "Tab",          "Enter",
                         "Pause",          "CapsLock",     "Space",
                         "PageUp",         "PageDown",     "End",
                         "Home",           "ArrowLeft",    "ArrowUp",
                         "ArrowRight",     "ArrowDown",    "PrintScreen",
                         "Insert",         "Delete",       "ContextMenu",
                         "NumpadMultiply", "NumpadAdd",    "NumpadSubtract",
                         "NumpadDecimal",  "NumpadDivide", "NumLock",
                         "ScrollLock",     "ShiftLeft",    "ShiftRight",
                         "ControlLeft",    "ControlRight", "AltLeft",
                         "AltRight",       "Semicolon",    "Equal",
                         "Comma",          "Minus",        "Period",
                         "Slash",          "Backquote",    "BracketLeft",
                         "Backslash",      "BracketRight", "Quote",
                         "IntlBackslash"};
  for (const std::string& name : names) {
    const std::uint32_t native = platform::native_key_for_code(name);
    ASSERT_NE(native, 0u) << name;
    EXPECT_EQ(platform::code_for_native_key(native), name);
  }
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string name = std::string("Key") + c;
    EXPECT_EQ(platform::code_for_native_key(platform::native_key_for_code(name)), name);
  }
  for (char c = '0'; c <= '9'; ++c) {
    for (const char* prefix : {"Digit", "Numpad"}) {
      const std::string name = prefix + std::string(1, c);
      EXPECT_EQ(platform::code_for_native_key(platform::native_key_for_code(name)), name);
    }
  }
  for (int n = 1; n <= 24; ++n) {
    const std::string name = "F" + std::to_string(n);
    EXPECT_EQ(platform::code_for_native_key(platform::native_key_for_code(name)), name);
  }
  // X keycodes: the Linux input number plus 8.
  EXPECT_EQ(platform::native_key_for_code("Backquote"), 49u);
  EXPECT_EQ(platform::native_key_for_code("KeyA"), 38u);
  EXPECT_EQ(platform::native_key_for_code("keya"), 0u);
  EXPECT_EQ(platform::code_for_native_key(0), "");
  EXPECT_EQ(platform::code_for_native_key(100000), "");
}

TEST(GlobalShortcutParser, ReadsModifiersAndACodeName) {
  using shell::Shortcut;
  const struct {
    const char* text;
    Shortcut shortcut;
  } good[] = {
      {"Backquote", {0, "Backquote"}},
      {"Shift+KeyA", {shell::kShiftModifier, "KeyA"}},
      {"ctrl+ALT+F5", {shell::kControlModifier | shell::kAltModifier, "F5"}},
      {"Super+Control+Space", {shell::kSuperModifier | shell::kControlModifier, "Space"}},
      {"Escape", {0, "Escape"}},  // a global shortcut may use keys the hooks do not watch
  };
  for (const auto& c : good) {
    auto parsed = shell::parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.shortcut) << c.text;
    auto again = shell::parse_shortcut(shell::shortcut_text(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.shortcut);
  }
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "the shortcut is empty"},
      {"Shift+", "the shortcut names no key"},
      {"+KeyA", "unknown modifier \"\" (Shift, Control, Alt or Super)"},
      {"Hyper+KeyA", "unknown modifier \"Hyper\" (Shift, Control, Alt or Super)"},
      {"Shift+shift+KeyA", "modifier \"shift\" given twice"},
      {"keya", "\"keya\" is not a key code name of this keyboard"},
      {"Mouse4", "\"Mouse4\" is not a key code name of this keyboard"},
      {"Shift+F25", "\"F25\" is not a key code name of this keyboard"},
  };
  for (const auto& c : bad) {
    auto parsed = shell::parse_shortcut(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrin::hook
