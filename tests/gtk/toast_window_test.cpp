// The popups window end to end: pushes from the main page through the real dispatcher and
// routes, the window "toasts" on the X server under openbox with a panel reserving the bottom
// of the screen.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "toast/commands.h"
#include "toast/popups_window.h"
#include "toast_fixture.h"
// Last: Xlib's macros.
#include "toast_x11.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPanelHeight = 40;

class ToastWindowTest : public ToastShellTest {
 protected:
  void SetUp() override {
    ToastShellTest::SetUp();
    if (!app_) return;
    ASSERT_TRUE(x.ok());
    panel = x.create_bottom_panel(kPanelHeight);
    const long screen_height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    ASSERT_TRUE(run_until([&] {
      auto area = x.work_area();
      return area.size() == 4 && area[1] + area[3] == screen_height - kPanelHeight;
    })) << "the window manager did not reserve the panel's strut";
    other = x.create_window(100, 100, 400, 300);
    ASSERT_TRUE(x.activate(other));
  }

  void TearDown() override {
    ToastShellTest::TearDown();
    if (panel) x.destroy(panel);
  }

  // The main window on a local page that notes the popup clicks it hears of, then the
  // routes and the popups window as start-up makes them.
  void start(bool main_visible = false, bool build_popups = true) {
    WindowOptions options;
    options.label = "main";
    options.title = "main";
    options.inner_size = {480, 320};
    options.visible = main_visible;
    options.url = "index.html";
    main = open(options);
    ASSERT_TRUE(main);
    ASSERT_EQ(evaluate(*main,
                       "window.clicks = []; addEventListener('kestrin-popup-click', e => "
                       "clicks.push(e.detail.tag)); return 'ok'"),
              "ok");
    toast::install_popup_commands(*app_, command_table(app_->managed()), nullptr);
    if (!build_popups) return;
    ASSERT_TRUE(toast::create_popups(*app_));
    popups = app_->window("toasts");
    ASSERT_TRUE(popups);
    ASSERT_TRUE(run_until([&] { return saw("toast_list {}"); })) << "the popups page did not ask";
    calls.clear();
    auto handle = popups->native_handle();
    ASSERT_TRUE(handle);
    popups_x = static_cast<::Window>(*handle);
  }

  // toast_push from the main page; its answer.
  std::string push(const std::string& tag, const std::string& title, int ttl = 0) {
    return evaluate(*main,
                    "return await window.__KESTRIN_SHELL__.core.invoke('toast_push', "
                    "{item: {tag: " +
                        quoted(tag) + ", title: " + quoted(title) +
                        ", body: 'body', avatar: '', color: '', ttl: " + std::to_string(ttl) +
                        "}})");
  }
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return out;
  }

  std::string card_titles() {
    return evaluate(*popups,
                    "return [...document.querySelectorAll('.title')].map(t => t.textContent)"
                    ".join(',')");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> tags;
    for (const auto& item : app_->managed().state<toast::PopupsService>().popups().snapshot()) {
      tags.push_back(item.tag);
    }
    return tags;
  }
  // Waits until the popups window is on screen (or off it) with the size for count popups.
  XSide::Geometry wait_for_popups(bool viewable, int height = 0) {
    XSide::Geometry geometry;
    run_until(
        [&] {
          geometry = x.geometry(popups_x);
          return geometry.viewable == viewable && (!viewable || geometry.height == height);
        },
        5s);
    return geometry;
  }

  // Whether the count cards of the popups window at are drawn and given their shape, so that
  // they take the pointer: a click before that goes to what lies below.
  bool cards_on_screen(const XSide::Geometry& at, int count) {
    return run_until(
        [&] {
          for (int card = 0; card < count; ++card) {
            if (x.screenshot(at.x + 312, at.y + 72 + 92 * card, 1, 1) !=
                std::vector<std::uint32_t>{0x121826}) {
              return false;
            }
          }
          return true;
        },
        5s);
  }

  XSide x;
  ::Window panel = 0;
  ::Window other = 0;
  std::shared_ptr<Window> main;
  std::shared_ptr<Window> popups;
  ::Window popups_x = 0;
};

TEST_F(ToastWindowTest, PopupsShowInTheWorkAreaCornerWithoutTakingTheFocus) {
  start();
  // Hidden and out of the way until the first popup.
  EXPECT_FALSE(x.geometry(popups_x).viewable);
  EXPECT_EQ(x.atom_names(popups_x, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"});

  EXPECT_EQ(push("a", "First"), "shown");
  auto one = wait_for_popups(true, 108);
  const int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
  const int work_bottom = DisplayHeight(x.display(), DefaultScreen(x.display())) - kPanelHeight;
  EXPECT_EQ(one.x, screen_width - 8 - 360);
  EXPECT_EQ(one.y, work_bottom - 108 - 8);
  EXPECT_EQ(one.width, 360);
  EXPECT_FALSE(x.accepts_input(popups_x));
  run_for(300ms);
  EXPECT_EQ(x.active_window(), other) << "the popups took the focus";
  const auto state = x.atom_names(popups_x, "_NET_WM_STATE");
  for (const char* expected :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), expected), state.end()) << expected;
  }

  // Sized for the list as it grows; the fourth push replaces the oldest.
  EXPECT_EQ(push("b", "Second"), "shown");
  EXPECT_EQ(wait_for_popups(true, 200).y, work_bottom - 200 - 8);
  EXPECT_EQ(push("c", "Third"), "shown");
  EXPECT_EQ(push("d", "Fourth"), "shown");
  auto three = wait_for_popups(true, 292);
  EXPECT_EQ(three.y, work_bottom - 292 - 8);
  EXPECT_EQ(listed(), (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_TRUE(run_until([&] { return card_titles() == "Second,Third,Fourth"; })) << card_titles();
  ASSERT_TRUE(cards_on_screen(three, 1));  // the top card, whose close button is clicked

  // The close button only closes: no focus change, the main window stays hidden.
  x.move_pointer(three.x + 360 - 12 - 8 - 11, three.y + 12 + 6 + 11);  // the top card's ×
  run_for(300ms);
  x.click();
  EXPECT_TRUE(run_until([&] { return listed().size() == 2; }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(wait_for_popups(true, 200).height, 200);
  run_for(300ms);
  EXPECT_EQ(x.active_window(), other);
  EXPECT_EQ(main->is_visible().value_or(true), false);
  EXPECT_EQ(evaluate(*main, "return clicks.join(',')"), "");
  x.move_pointer(10, 10);
  run_for(200ms);
}

// Popups sampled from the push on, the first of the run and one after the list emptied: the
// window is never on screen before its card is drawn, and what lies outside the card shows what
// is behind the window.
TEST_F(ToastWindowTest, PopupIsDrawnTheMomentItsWindowIsOnScreen) {
  start();
  constexpr std::uint32_t kBackdrop = 0x2f6f4f, kCard = 0x121826;
  const int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
  const int work_bottom = DisplayHeight(x.display(), DefaultScreen(x.display())) - kPanelHeight;
  const int left = screen_width - 8 - 360, top = work_bottom - 8 - 108;
  // Another program's window of one colour where the popups go.
  const ::Window backdrop = x.create_window(left - 40, top - 40, 440, 188, kBackdrop);
  XMoveWindow(x.display(), backdrop, left - 40, top - 40);
  XSync(x.display(), False);
  ASSERT_TRUE(run_until([&] {
    auto shot = x.screenshot(left, top, 360, 108);
    return !shot.empty() && std::all_of(shot.begin(), shot.end(),
                                        [&](std::uint32_t pixel) { return pixel == kBackdrop; });
  })) << "the backdrop did not cover the popups' corner";
  ASSERT_TRUE(x.activate(other));

  struct Sample {
    long at_ms = 0;
    bool mapped = false;
    std::size_t black = 0;  // pure black pixels
    bool card = false;      // the card's own colour in its middle
    bool margin = false;    // the window's top-left corner shows the backdrop
  };
  auto sample = [&](long at_ms) {
    Sample out{at_ms, x.geometry(popups_x).viewable};
    auto shot = x.screenshot(left, top, 360, 108);
    if (shot.size() != 360u * 108u) return out;
    out.black = static_cast<std::size_t>(std::count(shot.begin(), shot.end(), 0u));
    out.card = shot[(12 + 60) * 360 + 12 + 300] == kCard;  // right of the text, below the ×
    out.margin = shot[4 * 360 + 4] == kBackdrop;
    return out;
  };
  for (const char* tag : {"first", "again"}) {
    ASSERT_EQ(evaluate(*main,
                       "window.pushed = ''; window.__KESTRIN_SHELL__.core.invoke("
                       "'toast_push', {item: {tag: '" +
                           std::string(tag) +
                           "', title: 'Title', body: 'body', avatar: '', color: '', "
                           "ttl: 0}}).then(a => pushed = a); return 'ok'"),
              "ok");
    // Every 20 ms for 1.5 s, and at once when the window is first seen mapped.
    const auto start_time = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start_time)
                                   .count());
    };
    std::vector<Sample> samples;
    bool seen_mapped = false;
    for (long next = 0; elapsed() < 2500; run_for(2ms)) {
      const bool mapped = x.geometry(popups_x).viewable;
      if (elapsed() >= next || (mapped && !seen_mapped)) {
        samples.push_back(sample(elapsed()));
        next = samples.back().at_ms - samples.back().at_ms % 20 + 20;
      }
      seen_mapped = seen_mapped || mapped;
    }
    EXPECT_EQ(evaluate(*main, "return pushed"), "shown");

    long first_mapped = -1, first_card = -1;
    std::size_t black_frames = 0, uncovered = 0;
    std::string trace;  // ms, mapped, card, backdrop at the margin, black pixels
    for (const Sample& s : samples) {
      if (s.mapped && first_mapped < 0) first_mapped = s.at_ms;
      if (s.card && first_card < 0) first_card = s.at_ms;
      // Once on screen, what shows is the drawn card over the desktop, or nothing yet.
      if (s.mapped && s.black >= 40) ++black_frames;
      if (s.mapped && !s.margin) ++uncovered;
      trace += std::to_string(s.at_ms) + (s.mapped ? "m" : "-") + (s.card ? "c" : "-") +
               (s.margin ? "b" : "-") + std::to_string(s.black) + " ";
    }
    std::printf("popup %s: mapped at %ld ms, card seen at %ld ms, %zu black of %zu samples\n", tag,
                first_mapped, first_card, black_frames, samples.size());
    EXPECT_GE(first_mapped, 0) << tag << ": " << trace;
    EXPECT_EQ(black_frames, 0u) << tag << ": " << trace;
    EXPECT_EQ(uncovered, 0u) << tag << ": " << trace;
    EXPECT_GE(first_card, 0) << tag << ": " << trace;
    EXPECT_TRUE(samples.back().card) << tag << ": " << trace;

    app_->managed().state<toast::PopupsService>().popups().close(tag);
    ASSERT_FALSE(wait_for_popups(false).viewable);
  }
}

// The window takes the pointer over the cards alone: crossing the gap between two cards is no
// leaving of the list, leaving through the gap or the margin is, and neither takes a click.
TEST_F(ToastWindowTest, PointerBetweenCardsStaysOnTheList) {
  start();
  ASSERT_EQ(push("a", "First"), "shown");
  ASSERT_EQ(push("b", "Second"), "shown");
  auto two = wait_for_popups(true, 200);
  ASSERT_TRUE(run_until([&] { return card_titles() == "First,Second"; }));
  // Drawn, and given its shape: both cards on screen.
  ASSERT_TRUE(cards_on_screen(two, 2));
  calls.clear();
  x.move_pointer(two.x + 100, two.y + 54);  // the top card
  run_for(150ms);
  x.move_pointer(two.x + 100, two.y + 100);  // the gap
  run_for(40ms);
  x.move_pointer(two.x + 100, two.y + 146);  // the bottom card
  run_for(300ms);
  EXPECT_EQ(took(), "toast_hover {\"on\":true}");
  x.move_pointer(two.x + 100, two.y + 100);
  run_for(40ms);
  x.click();
  x.move_pointer(two.x + 4, two.y + 4);
  run_for(40ms);
  x.click();
  run_for(300ms);
  EXPECT_EQ(took(), "toast_hover {\"on\":false}");
  EXPECT_EQ(listed(), (std::vector<std::string>{"b", "a"}));
  x.move_pointer(10, 10);
  run_for(200ms);
}

TEST_F(ToastWindowTest, ClickShowsTheMainWindowAndTellsItsPage) {
  start();
  const std::string tag = "q\"uote\\back'slash";
  ASSERT_EQ(push(tag, "Clicked"), "shown");
  auto one = wait_for_popups(true, 108);
  ASSERT_TRUE(cards_on_screen(one, 1));
  x.move_pointer(one.x + 100, one.y + 54);
  run_for(300ms);
  x.click();
  EXPECT_TRUE(run_until([&] { return main->is_visible().value_or(false); }));
  EXPECT_TRUE(run_until([&] { return evaluate(*main, "return clicks.join(',')") == tag; }))
      << evaluate(*main, "return clicks.join(',')");
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(wait_for_popups(false).viewable) << "an empty list hides the window";
  // No event goes with the hiding: the page keeps the card it last had.
  EXPECT_EQ(card_titles(), "Clicked");
  x.move_pointer(10, 10);
  run_for(200ms);
}

TEST_F(ToastWindowTest, HoverHoldsThePopupsAndTheyGoAfterward) {
  start();
  ASSERT_EQ(push("a", "Held", 3), "shown");
  auto one = wait_for_popups(true, 108);
  x.move_pointer(one.x + 100, one.y + 54);
  ASSERT_TRUE(run_until([&] { return saw("toast_hover {\"on\":true}"); }));
  run_for(4500ms);  // past its 3 s
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
  EXPECT_TRUE(x.geometry(popups_x).viewable);

  x.move_pointer(10, 10);
  ASSERT_TRUE(run_until([&] { return saw("toast_hover {\"on\":false}"); }));
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_until([&] { return listed().empty(); }, 6s));
  // At least about 3 s after the last tick that saw the hover.
  EXPECT_GE(std::chrono::steady_clock::now() - left, 2400ms);
  EXPECT_FALSE(wait_for_popups(false).viewable);
  // The expiry thread ended with the list; the next push starts another.
  EXPECT_TRUE(run_until(
      [&] { return app_->managed().state<toast::PopupsService>().windows().idle(); }, 2s));
  EXPECT_EQ(push("b", "Again", 3), "shown");
  EXPECT_FALSE(app_->managed().state<toast::PopupsService>().windows().idle());
}

TEST_F(ToastWindowTest, FrontDndAndNativeAnswers) {
  start(/*main_visible=*/true);
  auto handle = main->native_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(x.activate(static_cast<::Window>(*handle)));
  ASSERT_TRUE(run_until([&] { return main->is_focused().value_or(false); }));
  EXPECT_EQ(push("a", "Seen"), "front");
  EXPECT_TRUE(listed().empty());

  ASSERT_TRUE(x.activate(other));
  ASSERT_TRUE(run_until([&] { return !main->is_focused().value_or(true); }));
  {
    std::lock_guard lock(notifications->mutex);
    notifications->quiet = true;
  }
  EXPECT_EQ(push("a", "Quiet"), "dnd");
  {
    std::lock_guard lock(notifications->mutex);
    notifications->quiet = make_error("no answer");
  }
  EXPECT_EQ(push("a", "Shown"), "shown");  // no answer: the push goes on
  EXPECT_TRUE(notifications->shown_now().empty());
}

TEST_F(ToastWindowTest, WindowThatFailedToBuildSendsNativeNotifications) {
  start(/*main_visible=*/false, /*build_popups=*/false);
  // The label is taken, so building the popups window fails.
  WindowOptions squatter;
  squatter.label = "toasts";
  squatter.visible = false;
  squatter.url = "other.html";
  ASSERT_TRUE(open(squatter));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(toast::create_popups(*app_));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.rfind("toast window: ", 0), 0u) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;

  EXPECT_EQ(push("a", "Title"), "native");
  EXPECT_EQ(push("b", "Other"), "native");
  EXPECT_EQ(notifications->shown_now(), (std::vector<std::string>{"Title|body", "Other|body"}));
  EXPECT_TRUE(listed().empty());
}

}  // namespace
}  // namespace kestrin::shell::testing
