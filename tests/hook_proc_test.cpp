#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hook/hook.h"
#include "platform/input_hook.h"

namespace kestrin::hook {
namespace {

constexpr std::uint64_t kMain = 0x400007;
constexpr std::uint64_t kGame = 0x600001;
constexpr std::uint32_t kBackquote = 192;
constexpr std::uint32_t kKeyM = 77;

class FakeHost : public HookHost {
 public:
  std::uint64_t main_window() const override { return main; }
  std::uint64_t foreground_window() override {
    ++foreground_queries;
    return foreground;
  }
  void send(const HookMsg& message) override { sent.push_back(message); }

  std::uint64_t main = kMain;
  std::uint64_t foreground = kGame;
  int foreground_queries = 0;
  std::vector<HookMsg> sent;
};

using Messages = std::vector<HookMsg>;

class HookProcTest : public ::testing::Test {
 protected:
  void key(std::uint32_t message, std::uint32_t vk) {
    keyboard_hook_proc(globals_, host_, kHcAction, message, vk);
  }
  void mouse(std::uint32_t message, std::uint32_t mouse_data = 0) {
    mouse_hook_proc(globals_, host_, kHcAction, message, mouse_data);
  }
  Messages take() { return std::exchange(host_.sent, {}); }

  HookGlobals globals_;
  FakeHost host_;
};

TEST_F(HookProcTest, HeldKeySendsOneDownAndOneUp) {
  globals_.ptt_vk = kBackquote;
  key(kWmKeyDown, kBackquote);
  key(kWmKeyDown, kBackquote);  // auto-repeat
  key(kWmSysKeyDown, kBackquote);
  key(kWmKeyUp, kBackquote);
  key(kWmKeyUp, kBackquote);  // already up
  EXPECT_EQ(take(), (Messages{HookMsg::ptt(true), HookMsg::ptt(false)}));
  EXPECT_EQ(host_.foreground_queries, 1);  // only on the press edge
  key(kWmSysKeyDown, kBackquote);
  key(kWmSysKeyUp, kBackquote);
  EXPECT_EQ(take(), (Messages{HookMsg::ptt(true), HookMsg::ptt(false)}));
}

TEST_F(HookProcTest, KeyOverTheMainWindowIsSilentUntilAnotherProgramIsInFront) {
  globals_.ptt_vk = kBackquote;
  host_.foreground = kMain;
  key(kWmKeyDown, kBackquote);
  key(kWmKeyDown, kBackquote);
  key(kWmKeyUp, kBackquote);
  EXPECT_EQ(take(), Messages{});
  EXPECT_FALSE(globals_.ptt_down);

  // Reset on each press, so a repeat after the game came to the front does count.
  key(kWmKeyDown, kBackquote);
  host_.foreground = kGame;
  key(kWmKeyDown, kBackquote);
  EXPECT_EQ(take(), Messages{HookMsg::ptt(true)});
  // Released after the main window came back to the front: the release still goes out.
  host_.foreground = kMain;
  key(kWmKeyUp, kBackquote);
  EXPECT_EQ(take(), Messages{HookMsg::ptt(false)});
}

TEST_F(HookProcTest, WithoutAMainWindowNothingIsSuppressed) {
  globals_.ptt_vk = kBackquote;
  globals_.slot_vk[kMuteSlot] = kKeyM;
  host_.main = 0;
  host_.foreground = 0;  // no window in front either: 0 must not count as the main window
  key(kWmKeyDown, kBackquote);
  key(kWmKeyDown, kKeyM);
  EXPECT_EQ(take(), (Messages{HookMsg::ptt(true), HookMsg::key(kMuteSlot)}));
  EXPECT_EQ(host_.foreground_queries, 0);
}

TEST_F(HookProcTest, SlotKeyPressedOverTheMainWindowStaysSilentUntilReleased) {
  globals_.slot_vk[kMuteSlot] = kKeyM;
  host_.foreground = kMain;
  key(kWmKeyDown, kKeyM);
  host_.foreground = kGame;
  key(kWmKeyDown, kKeyM);  // still held
  EXPECT_EQ(take(), Messages{});
  key(kWmKeyUp, kKeyM);
  EXPECT_EQ(take(), Messages{});  // nothing on release
  key(kWmKeyDown, kKeyM);
  key(kWmKeyDown, kKeyM);
  EXPECT_EQ(take(), Messages{HookMsg::key(kMuteSlot)});
}

TEST_F(HookProcTest, OneKeyActsForEverySlotItIsIn) {
  globals_.slot_vk[kMuteSlot] = kBackquote;
  globals_.slot_vk[kDeafenSlot] = kBackquote;
  globals_.ptt_vk = kBackquote;
  key(kWmKeyDown, kBackquote);
  key(kWmKeyUp, kBackquote);
  // The slots first, in order, then push-to-talk.
  EXPECT_EQ(take(), (Messages{HookMsg::key(kMuteSlot), HookMsg::key(kDeafenSlot),
                              HookMsg::ptt(true), HookMsg::ptt(false)}));
  EXPECT_FALSE(globals_.slot_down[kMuteSlot]);
  EXPECT_FALSE(globals_.slot_down[kDeafenSlot]);
}

TEST_F(HookProcTest, ZeroCodesAndOtherCallsMatchNothing) {
  // All globals zero: an event carrying code 0 (a key the table does not know) is no match.
  key(kWmKeyDown, 0);
  key(kWmKeyUp, 0);
  mouse(kWmMButtonDown);
  globals_.ptt_vk = kBackquote;
  keyboard_hook_proc(globals_, host_, 3, kWmKeyDown, kBackquote);  // not HC_ACTION
  key(0x0102, kBackquote);                                         // WM_CHAR
  EXPECT_EQ(take(), Messages{});
  EXPECT_FALSE(globals_.ptt_down);
}

TEST_F(HookProcTest, MouseButtonsWorkWhicheverWindowIsInFront) {
  host_.foreground = kMain;
  const struct {
    std::uint32_t code;
    std::uint32_t down;
    std::uint32_t up;
    std::uint32_t data;
  } buttons[] = {{3, kWmMButtonDown, kWmMButtonUp, 0},
                 {4, kWmXButtonDown, kWmXButtonUp, kXButton1 << 16},
                 {5, kWmXButtonDown, kWmXButtonUp, kXButton2 << 16 | 0x20}};
  for (const auto& button : buttons) {
    globals_.ptt_mouse = button.code;
    mouse(button.down, button.data);
    mouse(button.down, button.data);
    mouse(button.up, button.data);
    EXPECT_EQ(take(), (Messages{HookMsg::ptt(true), HookMsg::ptt(false)})) << button.code;
  }
  EXPECT_EQ(host_.foreground_queries, 0);
}

TEST_F(HookProcTest, UnknownSideButtonsAndDoubleClicksActOnNothing) {
  globals_.ptt_mouse = 4;
  globals_.slot_mouse[kMuteSlot] = 5;
  globals_.slot_mouse[kDeafenSlot] = 3;
  for (const std::uint32_t high_word : {0u, 3u, 0xFFFFu}) {
    mouse(kWmXButtonDown, high_word << 16);
    mouse(kWmXButtonUp, high_word << 16);
  }
  mouse(kWmMButtonDblClk);
  mouse(kWmLButtonDown);
  mouse(kWmRButtonDown);
  mouse(0x020A, 120u << 16);  // wheel
  EXPECT_EQ(take(), Messages{});
  // The second side button is mute; the middle button deafen, pressed over the game.
  mouse(kWmXButtonDown, kXButton2 << 16);
  mouse(kWmMButtonDown);
  mouse(kWmMButtonDown);
  EXPECT_EQ(take(), (Messages{HookMsg::key(kMuteSlot), HookMsg::key(kDeafenSlot)}));
  // A slot button over the main window stays silent while held.
  mouse(kWmMButtonUp);
  host_.foreground = kMain;
  mouse(kWmMButtonDown);
  host_.foreground = kGame;
  mouse(kWmMButtonDown);
  EXPECT_EQ(take(), Messages{});
}

TEST_F(HookProcTest, PlatformEventsReachTheProceduresAsTheirMessages) {
  const VkTable vks;
  globals_.ptt_vk = kBackquote;
  globals_.slot_mouse[kMuteSlot] = 4;
  globals_.slot_mouse[kDeafenSlot] = 5;
  using Kind = platform::InputEvent::Kind;
  using platform::MouseButton;
  const std::uint32_t backquote = platform::native_key_for_code("Backquote");
  const platform::InputEvent events[] = {
      {Kind::kKeyDown, backquote, MouseButton::kOther},
      {Kind::kKeyDown, backquote, MouseButton::kOther},
      {Kind::kKeyUp, backquote, MouseButton::kOther},
      {Kind::kKeyDown, platform::native_key_for_code("Escape"), MouseButton::kOther},
      {Kind::kButtonDown, 0, MouseButton::kFirstSide},
      {Kind::kButtonDown, 0, MouseButton::kSecondSide},
      {Kind::kButtonDown, 0, MouseButton::kOther},
  };
  for (const auto& event : events) deliver_input_event(globals_, host_, vks, event);
  EXPECT_EQ(take(), (Messages{HookMsg::ptt(true), HookMsg::ptt(false), HookMsg::key(kMuteSlot),
                              HookMsg::key(kDeafenSlot)}));
  EXPECT_EQ(vks.vk(backquote), kBackquote);
  EXPECT_EQ(vks.vk(0), 0u);
  EXPECT_EQ(vks.vk(1000), 0u);
}

TEST(HookChannel, KeepsOrderAndClosesWithItsSenders) {
  auto [sender, receiver] = HookChannel::create();
  std::thread producer([sender = std::move(sender)] {
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(HookMsg::key(i)));
  });
  for (std::size_t i = 0; i < 1000; ++i) {
    const auto message = receiver.receive();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->slot, i);
  }
  producer.join();
  EXPECT_EQ(receiver.receive(), std::nullopt);  // every sender gone

  auto [orphan, gone] = HookChannel::create();
  { auto dropped = std::move(gone); }
  EXPECT_FALSE(orphan.send(HookMsg::ptt(true)));
}

// The hooks' sender: messages before it is in place are dropped; it is set only once.
TEST(HookSender, SetOnceAndDropsBeforeThat) {
  Hooks hooks({"main", [] { return std::uint64_t{0}; }});
  hooks.send(HookMsg::ptt(true));
  auto [sender, receiver] = HookChannel::create();
  ASSERT_TRUE(hooks.set_sender(sender));
  auto [second, second_receiver] = HookChannel::create();
  EXPECT_FALSE(hooks.set_sender(second));
  hooks.send(HookMsg::key(kDeafenSlot));
  EXPECT_EQ(receiver.receive(), HookMsg::key(kDeafenSlot));
}

TEST(HookScripts, DispatchThePageEvents) {
  EXPECT_EQ(ptt_script(true),
            "window.dispatchEvent(new CustomEvent('kestrin-ptt',{detail:{down:true}}))");
  EXPECT_EQ(ptt_script(false),
            "window.dispatchEvent(new CustomEvent('kestrin-ptt',{detail:{down:false}}))");
  EXPECT_EQ(key_script(kMuteSlot),
            "window.dispatchEvent(new CustomEvent('kestrin-key',{detail:{what:'mute'}}))");
  EXPECT_EQ(key_script(kDeafenSlot),
            "window.dispatchEvent(new CustomEvent('kestrin-key',{detail:{what:'deafen'}}))");
}

}  // namespace
}  // namespace kestrin::hook
