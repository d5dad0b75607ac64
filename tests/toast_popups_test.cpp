/*
 * Drives the popup list through pushes, closes, clicks, hovers and expiry without real windows,
 * threads or waiting. A fake window side supplies the answers the list asks for and records what
 * it is told to do, and a fake clock moves only when a test moves it. Since the fake never runs
 * the expiry thread, the tests call the tick or the loop themselves. The last test covers the
 * parser for the tags the page reports as drawn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toast/popups.h"
#include "toast/popups_window.h"

namespace kestrin::toast {
namespace {

using namespace std::chrono_literals;

// The defaults describe a main window that is visible but not focused, with no quiet mode, so a
// plain push is shown as a popup. Tests change the fields to steer the next call.
struct FakeWindows : WindowSide {
  bool exists = true;
  Result<bool> visible = true, minimized = false, focused = false;
  Result<bool> quiet = false;
  bool popups_exists = true;
  bool layout_fails = false;
  std::vector<std::vector<Item>> layouts;
  std::vector<std::string> natives, scripts;
  int main_shown = 0, threads = 0;

  bool main_exists() override { return exists; }
  Result<bool> main_visible() override { return visible; }
  Result<bool> main_minimized() override { return minimized; }
  Result<bool> main_focused() override { return focused; }
  Result<bool> do_not_disturb() override { return quiet; }
  bool popups_window_exists() override { return popups_exists; }
  Result<void> layout(const std::vector<Item>& items) override {
    // Recorded before the failure is returned, so layouts counts attempts as well as successes.
    layouts.push_back(items);
    if (layout_fails) return make_error("layout failed");
    return {};
  }
  void show_native(const std::string& title, const std::string&) override {
    natives.push_back(title);
  }
  void show_main_window() override { ++main_shown; }
  void eval_in_main(const std::string& script) override { scripts.push_back(script); }
  // The function is dropped, not run: only the number of starts is kept, and expiry happens when a
  // test calls it.
  void start_thread(std::function<void()>) override { ++threads; }
};

struct PopupsTest : ::testing::Test {
  FakeWindows windows;
  Clock::time_point now{};
  // The list keeps using windows and now, so both are declared before it: members are built in
  // this order and destroyed in reverse.
  Popups popups{windows, [this] { return now; }, [](std::chrono::milliseconds) { return true; }};

  static Item item(std::string tag, std::uint32_t ttl = 0) {
    return Item{tag, "title " + tag, "body", "", "", ttl};
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const Item& listed : popups.snapshot()) out.push_back(listed.tag);
    return out;
  }
  // Advances the fake clock by `span`, one expiry tick at a time.
  void run_ticks_for(std::chrono::milliseconds span) {
    // The clock moves before the tick, so each tick sees the new time. A span that is no multiple
    // of the tick runs on to the next whole tick.
    for (auto end = now + span; now < end;) {
      now += Popups::tick;
      popups.expiry_tick();
    }
  }
};

// Front needs a visible, focused window that is not known to be minimised. An error counts as no
// for each of the three queries, which helps Front for minimised and rules it out for the other
// two.
TEST_F(PopupsTest, FrontTestFollowsTheWindowQueries) {
  struct Case {
    Result<bool> visible, minimized, focused;
    PushAnswer expected;
  };
  const Case cases[] = {
      {true, false, true, PushAnswer::Front},
      {true, make_error("no answer"), true, PushAnswer::Front},  // error: not minimised
      {true, true, true, PushAnswer::Shown},
      {false, false, true, PushAnswer::Shown},
      {make_error("no answer"), false, true, PushAnswer::Shown},
      {true, false, make_error("no answer"), PushAnswer::Shown},
      {true, false, false, PushAnswer::Shown},
  };
  for (const Case& c : cases) {
    FakeWindows side;
    side.visible = c.visible;
    side.minimized = c.minimized;
    side.focused = c.focused;
    side.quiet = false;
    // A new list for each case keeps a popup shown by one case out of the next.
    Popups list{side, [] { return Clock::time_point{}; },
                [](std::chrono::milliseconds) { return true; }};
    EXPECT_EQ(list.push(item("a")), c.expected);
  }
}

// The front test comes before the do-not-disturb answer: with both true the push answers Front,
// not Dnd.
TEST_F(PopupsTest, FrontWinsOverDoNotDisturbAndStoresNothing) {
  windows.focused = true;
  windows.quiet = true;
  EXPECT_EQ(popups.push(item("a")), PushAnswer::Front);
  EXPECT_TRUE(popups.snapshot().empty());
  EXPECT_TRUE(windows.layouts.empty());
}

TEST_F(PopupsTest, DoNotDisturbStopsThePushAndNoAnswerLetsItGoOn) {
  windows.quiet = true;
  EXPECT_EQ(popups.push(item("a")), PushAnswer::Dnd);
  EXPECT_TRUE(popups.snapshot().empty());
  // An error is taken as not quiet, so a desktop without an answer still gets its popups.
  windows.quiet = make_error("no notification server");
  EXPECT_EQ(popups.push(item("a")), PushAnswer::Shown);
}

TEST_F(PopupsTest, LifetimesAndTtlSentBackAsPushed) {
  // Zero means the default of 7 s; other values are held between 3 and 30 s, so 1 becomes 3 and
  // 4294967295 becomes 30.
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 7s}, {1, 3s}, {2, 3s}, {3, 3s}, {10, 10s}, {30, 30s}, {4294967295u, 30s}};
  for (auto [ttl, lifetime] : cases) EXPECT_EQ(toast_lifetime(ttl), lifetime) << ttl;

  popups.push(item("a", 4294967295u));
  ASSERT_EQ(popups.snapshot().size(), 1u);
  // Only the lifetime is clamped: the snapshot still carries the number that was pushed.
  EXPECT_EQ(popups.snapshot()[0].ttl, 4294967295u);
}

// Lifetimes are 3 s and 7 s from the same moment. At 2.8 s both are listed, at 3.2 s the first has
// gone, and at 7.2 s the list is empty.
TEST_F(PopupsTest, ExpiresOnTheFirstTickAtOrAfterTheDeadline) {
  popups.push(item("short", 1));  // 3 s
  popups.push(item("default"));   // 7 s
  run_ticks_for(2800ms);
  EXPECT_EQ(tags().size(), 2u);
  run_ticks_for(400ms);  // 3.2 s
  EXPECT_EQ(tags(), std::vector<std::string>{"default"});
  run_ticks_for(4000ms);  // 7.2 s
  EXPECT_TRUE(tags().empty());
  ASSERT_FALSE(windows.layouts.empty());
  EXPECT_TRUE(windows.layouts.back().empty());  // the window is hidden by the last layout
}

// The list holds three at most, so the fourth push drops the oldest, "1".
TEST_F(PopupsTest, FourPushesKeepTheLastThreeNewestFirst) {
  for (const char* tag : {"1", "2", "3", "4"}) popups.push(item(tag));
  EXPECT_EQ(tags(), (std::vector<std::string>{"4", "3", "2"}));
  EXPECT_EQ(windows.threads, 1);  // one expiry thread for all of them
}

TEST_F(PopupsTest, SameTagMovesToTheTopWithAFreshDeadline) {
  popups.push(item("a", 3));
  popups.push(item("b", 30));
  now += 2s;
  popups.push(item("a", 3));
  EXPECT_EQ(tags(), (std::vector<std::string>{"a", "b"}));
  // The second push at 2 s moves the deadline of "a" from 3 s to 5 s. These ticks bring the clock
  // to 4.8 s, where the old deadline would have removed it.
  run_ticks_for(2800ms);  // past the first deadline, before the fresh one
  EXPECT_EQ(tags(), (std::vector<std::string>{"a", "b"}));
}

// A failed layout clears the earlier popups too, but only the item being pushed is shown natively:
// "a" and "b" are not sent again.
TEST_F(PopupsTest, LayoutFailureEmptiesTheWholeListAndFallsBack) {
  popups.push(item("a"));
  popups.push(item("b"));
  windows.layout_fails = true;
  std::size_t layouts_before = windows.layouts.size();
  EXPECT_EQ(popups.push(item("c")), PushAnswer::Native);
  EXPECT_TRUE(popups.snapshot().empty());
  EXPECT_EQ(windows.layouts.size(), layouts_before + 1);  // not laid out again
  EXPECT_EQ(windows.natives, std::vector<std::string>{"title c"});
  windows.layout_fails = false;
  EXPECT_EQ(popups.push(item("d")), PushAnswer::Shown);  // the window is tried again
}

TEST_F(PopupsTest, MissingOrFailedWindowFallsBackToNative) {
  windows.popups_exists = false;
  EXPECT_EQ(popups.push(item("a")), PushAnswer::Native);
  windows.popups_exists = true;
  // The window exists again at this point, so the second native answer comes from set_failed
  // alone. Unlike a failed layout, it is not followed by another try on the next push.
  popups.set_failed();
  EXPECT_EQ(popups.push(item("b")), PushAnswer::Native);
  EXPECT_TRUE(popups.snapshot().empty());
  EXPECT_EQ(windows.natives.size(), 2u);
}

TEST_F(PopupsTest, CloseOfAnUnlistedTagStillLaysOut) {
  popups.push(item("a"));
  std::size_t before = windows.layouts.size();
  popups.close("missing");
  // The close removes nothing, yet the window gets the current list once more.
  EXPECT_EQ(windows.layouts.size(), before + 1);
  EXPECT_EQ(tags(), std::vector<std::string>{"a"});
}

TEST_F(PopupsTest, HoverHoldsEveryPopupAndLeavesThreeSecondsAfter) {
  popups.push(item("a", 3));
  popups.hover(true);
  // Twenty times the popup's lifetime passes without removing it.
  run_ticks_for(60s);
  EXPECT_EQ(tags(), std::vector<std::string>{"a"});
  popups.hover(false);
  // Leaving gives the popup 3 s from that moment, although its own deadline passed long ago: it is
  // still there after 2.8 s and gone after 3.2 s.
  run_ticks_for(2800ms);
  EXPECT_EQ(tags(), std::vector<std::string>{"a"});
  run_ticks_for(400ms);
  EXPECT_TRUE(tags().empty());
}

TEST_F(PopupsTest, ARemovedLastCardTakesTheHoverWithIt) {
  // The pointer was over the only card when it was clicked (or closed): the window hides with
  // the list and hears no leave, so the next popups must not be held.
  for (bool clicked : {true, false}) {
    SCOPED_TRACE(clicked ? "click" : "close");
    popups.push(item("a", 3));
    popups.hover(true);
    if (clicked)
      popups.click("a");
    else
      popups.close("a");
    popups.push(item("b", 3));
    // Were the hover still held, "b" would outlive its 3 s and remain listed here.
    run_ticks_for(3200ms);
    EXPECT_TRUE(tags().empty());
  }
}

TEST_F(PopupsTest, ExpiryThreadEndsWhenEmptyAndTheNextPushStartsAnother) {
  popups.push(item("a", 3));
  EXPECT_EQ(windows.threads, 1);
  bool going = true;
  // The tick returns false once there is nothing left to wait for. The bound of 100 keeps a tick
  // that never does so from hanging the test.
  for (int ticks = 0; going && ticks < 100; ++ticks) {
    now += Popups::tick;
    going = popups.expiry_tick();
  }
  EXPECT_FALSE(going);
  popups.push(item("b"));
  EXPECT_EQ(windows.threads, 2);
}

TEST(PopupsStopTest, ExpiryLoopEndsWithoutTouchingTheListWhenSleepSaysStop) {
  FakeWindows side;
  Clock::time_point now{};
  int sleeps = 0;
  Popups list{side, [&] { return now; },
              [&](std::chrono::milliseconds) {
                now += Popups::tick;
                // The first two sleeps return true and the third false, so the loop must leave at
                // once, with the popup still listed and no layout made.
                return ++sleeps < 3;
              }};
  list.push(Item{"a", "t", "b", "", "", 0});
  side.layouts.clear();
  list.expiry_loop();  // stops on the third sleep, long before the popup's 7 s
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(list.snapshot().size(), 1u);
  EXPECT_TRUE(side.layouts.empty());
}

TEST_F(PopupsTest, ClickShowsTheMainWindowAndSendsTheTagUnchanged) {
  // The tag mixes characters that could end a script string or a script element.
  const std::string tag = "a\"b\\c'</script>";
  popups.push(item(tag));
  popups.click(tag);
  EXPECT_TRUE(popups.snapshot().empty());
  EXPECT_EQ(windows.main_shown, 1);
  ASSERT_EQ(windows.scripts.size(), 1u);
  // The double quote and the backslash arrive escaped, while the single quote and the closing tag
  // pass as they are, since the tag sits in a double-quoted string.
  EXPECT_EQ(windows.scripts[0],
            "window.dispatchEvent(new CustomEvent('kestrin-popup-click',{detail:{tag:"
            "\"a\\\"b\\\\c'</script>\"}}))");
}

TEST(PopupsPaintedTest, TheDrawnTagsAreAnArrayOfTexts) {
  using Tags = std::optional<std::vector<std::string>>;
  // An empty array is a valid answer and differs from none. One element that is not a text rejects
  // the whole payload, as do null, an object and broken JSON.
  const std::pair<const char*, Tags> cases[] = {
      {R"(["b","a"])", std::vector<std::string>{"b", "a"}},
      {R"([""])", std::vector<std::string>{""}},
      {"[]", std::vector<std::string>{}},
      {"null", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"({"tags":["a"]})", std::nullopt},
      {R"(["a")", std::nullopt},
  };
  for (const auto& [payload, tags] : cases) EXPECT_EQ(painted_tags(payload), tags) << payload;
}

}  // namespace
}  // namespace kestrin::toast
