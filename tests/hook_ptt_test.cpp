#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "hook/ptt.h"

namespace kestrin::hook {
namespace {

using shell::Shortcut;
using shell::ShortcutState;

class FakeShortcuts : public shell::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const Shortcut& shortcut,
                                 shell::ShortcutHandler handler) override {
    if (refuse) return make_error("the shortcut " + shortcut.code + " is taken by another program");
    registered.push_back(shortcut);
    handlers.push_back(std::move(handler));
    return {};
  }
  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    unregistered.push_back(shortcut);
    return make_error("ignored by the caller");
  }

  bool refuse = false;
  std::vector<Shortcut> registered;
  std::vector<shell::ShortcutHandler> handlers;
  std::vector<Shortcut> unregistered;
};

Settings ptt_settings(bool enabled, std::string key) {
  Settings settings = default_settings();
  settings.pttEnabled = enabled;
  settings.pttKey = std::move(key);
  return settings;
}

class ApplyPttTest : public ::testing::Test {
 protected:
  Result<void> apply(State& state) {
    PttChoice choice;
    {
      auto settings = state.settings.lock();
      choice = {settings->pttEnabled, settings->pttKey};
    }
    return apply_ptt(
        choice, state.hook_ok, state.ptt_shortcut, shortcuts_, globals_,
        [this](const Shortcut&, ShortcutState pressed) { presses_.push_back(pressed); });
  }

  FakeShortcuts shortcuts_;
  HookGlobals globals_;
  std::vector<ShortcutState> presses_;
};

TEST_F(ApplyPttTest, WithHooksWritesTheGlobals) {
  const struct {
    bool enabled;
    const char* key;
    std::uint32_t vk;
    std::uint32_t mouse;
  } cases[] = {
      {true, "Backquote", 192, 0}, {true, "Mouse4", 0, 4}, {true, "F+1", 112, 0},
      {true, "F01", 112, 0},       {true, "Mouse3", 0, 3}, {false, "KeyA", 0, 0},
  };
  for (const auto& c : cases) {
    State state(ptt_settings(c.enabled, c.key), true);
    globals_.ptt_vk = 99;
    globals_.ptt_mouse = 99;
    globals_.ptt_down = true;  // a press in progress gives no release afterwards
    ASSERT_TRUE(apply(state)) << c.key;
    EXPECT_EQ(globals_.ptt_vk, c.vk) << c.key;
    EXPECT_EQ(globals_.ptt_mouse, c.mouse) << c.key;
    EXPECT_FALSE(globals_.ptt_down) << c.key;
  }
  EXPECT_TRUE(shortcuts_.registered.empty());
}

TEST_F(ApplyPttTest, WithHooksAnUnknownKeyFailsAndTheOldOneStays) {
  State state(ptt_settings(true, "Mouse5"), true);
  ASSERT_TRUE(apply(state));
  for (const char* key : {"Escape", "Mouse9", "keya"}) {
    state.settings.lock()->pttKey = key;
    const auto applied = apply(state);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string("unsupported key ") + key);
    EXPECT_EQ(globals_.ptt_mouse, 5u);
    EXPECT_EQ(globals_.ptt_vk, 0u);
  }
}

TEST_F(ApplyPttTest, WithoutHooksRegistersTheShortcut) {
  State state(ptt_settings(true, "Shift+KeyV"), false);
  ASSERT_TRUE(apply(state));
  ASSERT_EQ(shortcuts_.registered.size(), 1u);
  const Shortcut expected{shell::kShiftModifier, "KeyV"};
  EXPECT_EQ(shortcuts_.registered[0], expected);
  EXPECT_EQ(*state.ptt_shortcut.lock(), expected);
  EXPECT_EQ(globals_.ptt_vk, 0u);  // the hook globals are left alone

  shortcuts_.handlers[0](expected, ShortcutState::kPressed);
  shortcuts_.handlers[0](expected, ShortcutState::kReleased);
  EXPECT_EQ(presses_, (std::vector{ShortcutState::kPressed, ShortcutState::kReleased}));

  // Applying again first gives the old one back, whatever the unregistering answers.
  state.settings.lock()->pttEnabled = false;
  ASSERT_TRUE(apply(state));
  EXPECT_EQ(shortcuts_.unregistered, std::vector{expected});
  EXPECT_EQ(shortcuts_.registered.size(), 1u);
  EXPECT_EQ(*state.ptt_shortcut.lock(), std::nullopt);
}

TEST_F(ApplyPttTest, WithoutHooksFailures) {
  const struct {
    const char* key;
    bool refuse;
    const char* error;
  } cases[] = {
      {"Mouse4", false, "mouse buttons need the keyboard/mouse hook, which could not start"},
      {"Mouse9", false, "mouse buttons need the keyboard/mouse hook, which could not start"},
      {"Nope", false, "bad key Nope: \"Nope\" is not a key code name of this keyboard"},
      {"Backquote", true, "the shortcut Backquote is taken by another program"},
  };
  for (const auto& c : cases) {
    State state(ptt_settings(true, c.key), false);
    *state.ptt_shortcut.lock() = Shortcut{0, "F13"};
    shortcuts_.refuse = c.refuse;
    const auto applied = apply(state);
    ASSERT_FALSE(applied) << c.key;
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(*state.ptt_shortcut.lock(), std::nullopt) << "the old shortcut is given back";
    EXPECT_EQ(shortcuts_.unregistered.back(), (Shortcut{0, "F13"}));
  }
  EXPECT_TRUE(shortcuts_.registered.empty());
}

TEST(SetKeys, FillsBothSlotsOnlyWithHooks) {
  HookGlobals globals;
  globals.slot_down[kMuteSlot] = true;
  EXPECT_TRUE(set_keys(true, globals, "KeyM", "Mouse5"));
  EXPECT_EQ(globals.slot_vk[kMuteSlot], 77u);
  EXPECT_EQ(globals.slot_mouse[kMuteSlot], 0u);
  EXPECT_EQ(globals.slot_vk[kDeafenSlot], 0u);
  EXPECT_EQ(globals.slot_mouse[kDeafenSlot], 5u);
  EXPECT_FALSE(globals.slot_down[kMuteSlot]);

  EXPECT_FALSE(set_keys(false, globals, "KeyA", "KeyB"));  // without hooks nothing changes
  EXPECT_EQ(globals.slot_vk[kMuteSlot], 77u);
  EXPECT_EQ(globals.slot_mouse[kDeafenSlot], 5u);

  EXPECT_TRUE(set_keys(true, globals, "", "Escape"));  // unknown texts clear their slot
  for (const std::size_t slot : {kMuteSlot, kDeafenSlot}) {
    EXPECT_EQ(globals.slot_vk[slot], 0u);
    EXPECT_EQ(globals.slot_mouse[slot], 0u);
  }
}

}  // namespace
}  // namespace kestrin::hook
