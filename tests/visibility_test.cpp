// The main window's logic over a fake shell: creation, window events, the web view's
// handlers, show and hide, and the delayed trims on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/state.h"
#include "app/visibility.h"
#include "app/web_app.h"
#include "fake_shell.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

using shell::WindowEventKind;
using std::chrono::milliseconds;
using testing::Log;

// Logs the trim instead of trimming.
class RecordingTrim : public ProcessTreeTrim {
 public:
  explicit RecordingTrim(Log& log) : log_(log) {}
  Result<void> start(shell::App&) override {
    log_.push_back("trim tree");
    return {};
  }

 private:
  Log& log_;
};

// The fake shell with the program's state, a window whose resizing fails (which must not stop
// the next step) and a web view without a status bar switch.
class FakeHost : public testing::FakeApp {
 public:
  FakeHost() {
    EXPECT_TRUE(managed().manage(std::make_unique<Upd>()));
    EXPECT_TRUE(managed().manage(std::make_unique<State>(default_settings(), true)));
    EXPECT_TRUE(managed().manage<ProcessTreeTrim>(std::make_unique<RecordingTrim>(log)));
    main.resize_answer = make_error("refused");
    main.view.missing_features = {shell::WebViewFeature::kStatusBar};
  }

  Upd& upd() { return managed().state<Upd>(); }
  State& state() { return managed().state<State>(); }
};

// A built main window, shown or hidden, with the log emptied.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_window_handle(host).store(0);
    ASSERT_TRUE(create_main_window(host, "https://app.example/", false, "bridge();").ok());
    host.take_log();
  }
  FakeHost host;
  testing::FakeWindow& window = host.main;
};

TEST(CreateMainWindow, ShownStartRunsEveryStepInOrder) {
  FakeHost host;
  main_window_handle(host).store(0);
  ASSERT_TRUE(create_main_window(host, "https://app.example/#join/AB", false, "bridge();").ok());
  ASSERT_TRUE(host.built);
  const shell::WindowOptions& config = *host.built;
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.title, "Kestrin");
  EXPECT_EQ(config.inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_EQ(config.min_inner_size, (shell::LogicalSize{900, 560}));
  EXPECT_FALSE(config.visible);
  EXPECT_TRUE(config.dark_theme);
  EXPECT_EQ(config.url, "index.html?next=https%3A%2F%2Fapp.example%2F%23join%2FAB");
  EXPECT_EQ(config.initialization_script, "bridge();");
  EXPECT_EQ(config.background, (shell::Rgba{20, 22, 26, 255}));
  EXPECT_EQ(main_window_handle(host).load(), 0x3a00007u);
  EXPECT_EQ(host.take_log(),
            (Log{"disable 0", "disable 1", "disable 2", "disable 3", "disable 4", "disable 5",
                 "disable 6", "disable 7", "permission handler", "context menu handler",
                 "fullscreen handler", "load failed handler", "background 20,22,26,255",
                 "memory normal", "view visible", "show", "focus"}));
  EXPECT_TRUE(host.main.view.load_failed);
  EXPECT_EQ(host.main.listeners.size(), 1u);
  EXPECT_TRUE(host.timers.empty());
}

TEST(CreateMainWindow, MinimizedStartStaysHiddenButIsStillPlacedAndPainted) {
  FakeHost host;
  host.main.position = shell::PhysicalPosition{100, 2000};  // below the only monitor
  host.main.size = shell::PhysicalSize{1200, 800};
  ASSERT_TRUE(create_main_window(host, "https://app.example/", true, "").ok());
  const Log log = host.take_log();
  const Log after_handlers(std::find(log.begin(), log.end(), "load failed handler") + 1, log.end());
  EXPECT_EQ(after_handlers,
            (Log{"primary?", "size 1200x800", "position 360,140", "background 20,22,26,255"}));
  EXPECT_FALSE(*host.main.visible);
}

TEST(CreateMainWindow, BuildFailureIsReturnedAndNothingElseRuns) {
  FakeHost host;
  host.build_error = "window: no display";
  main_window_handle(host).store(0);
  const auto created = create_main_window(host, "https://app.example/", false, "");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "window: no display");
  EXPECT_TRUE(host.take_log().empty());
  EXPECT_EQ(main_window_handle(host).load(), 0u);
}

TEST(CreateMainWindow, UnreadableHandleOrGeometryIsPassedOver) {
  FakeHost host;
  main_window_handle(host).store(0);
  host.main.handle = make_error("no handle");
  host.monitor_areas = make_error("no monitors");
  host.main.position = shell::PhysicalPosition{100, 2000};
  ASSERT_TRUE(create_main_window(host, "https://app.example/", false, "").ok());
  EXPECT_EQ(main_window_handle(host).load(), 0u);
  const Log log = host.take_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "primary?"), 0);
  EXPECT_EQ(log.back(), "focus");
}

TEST_F(MainWindowTest, CloseHidesToTrayOrQuitsPerTheSetting) {
  EXPECT_TRUE(window.emit(WindowEventKind::kCloseRequested).close_prevented());
  EXPECT_EQ(host.take_log(), (Log{"hide", "memory low", "view invisible"}));
  EXPECT_EQ(host.timers.size(), 1u);

  host.state().settings.lock()->closeToTray = false;
  EXPECT_FALSE(window.emit(WindowEventKind::kCloseRequested).close_prevented());
  EXPECT_EQ(host.take_log(), (Log{"exit 0"}));
}

TEST_F(MainWindowTest, ResizeReportsTheWindowsVisibility) {
  const struct {
    Result<bool> minimized;
    Result<bool> visible;
    const char* view;
  } cases[] = {
      {true, true, "view invisible"},
      {false, true, "view visible"},
      {false, false, "view invisible"},
      {make_error("?"), make_error("?"), "view visible"},
      {make_error("?"), false, "view invisible"},
  };
  for (const auto& c : cases) {
    window.minimized = c.minimized;
    window.visible = c.visible;
    window.emit(WindowEventKind::kResized);
    EXPECT_EQ(host.take_log().back(), c.view);
  }
  for (auto other :
       {WindowEventKind::kMoved, WindowEventKind::kFocused, WindowEventKind::kUnfocused,
        WindowEventKind::kMinimized, WindowEventKind::kRestored, WindowEventKind::kShown,
        WindowEventKind::kHidden, WindowEventKind::kDestroyed}) {
    EXPECT_FALSE(window.emit(other).close_prevented());
  }
  EXPECT_TRUE(host.take_log().empty());
}

TEST_F(MainWindowTest, HandlersReachTheWindowAndTheOpener) {
  auto& view = window.view;
  view.load_failed({"https://app.example/a b", false, "failed"});
  view.load_failed({"https://app.example/", true, "failed"});
  view.load_failed({"http://app.example/", false, "failed"});
  view.fullscreen(true);
  EXPECT_EQ(
      host.take_log(),
      (Log{"navigate kestrin-app://localhost/index.html?next=https%3A%2F%2Fapp.example%2Fa%20b",
           "fullscreen on"}));

  // The guards the window was built with.
  auto url = [](std::string text) { return *url::parse(text); };
  const auto& guard = host.built->navigation_guard;
  const auto& new_window = host.built->new_window_handler;
  EXPECT_FALSE(guard(url("http://other.example/x")));
  EXPECT_FALSE(guard(url("javascript:alert(1)")));
  EXPECT_TRUE(guard(url("about:blank")));
  EXPECT_TRUE(guard(url(TRUSTED_ORIGINS[0] + "/room")));
  new_window(url("https://other.example/"));
  new_window(url(TRUSTED_ORIGINS[0] + "/invite"));
  new_window(url("file:///tmp/a"));
  EXPECT_EQ(host.take_log(), (Log{"open http://other.example/x", "open https://other.example/",
                                  "navigate " + TRUSTED_ORIGINS[0] + "/invite"}));

  // The page address comes from the web view; unknown or unreadable, nothing is allowed.
  const std::string trusted_page = TRUSTED_ORIGINS[0] + "/room";
  view.page = trusted_page;
  const shell::PermissionRequest microphone{shell::PermissionKind::kMicrophone,
                                            TRUSTED_ORIGINS[0] + "/", ""};
  EXPECT_EQ(view.permission(microphone), shell::PermissionAnswer::kAllow);
  EXPECT_EQ(on_permission_requested(nullptr, microphone), shell::PermissionAnswer::kDeny);
  view.page = make_error("no source");
  EXPECT_EQ(view.permission(microphone), shell::PermissionAnswer::kDeny);
}

TEST_F(MainWindowTest, HideThenShowWithinEightSecondsTrimsNothing) {
  toggle_main_window(host);
  EXPECT_EQ(host.take_log(), (Log{"hide", "memory low", "view invisible"}));
  host.advance(milliseconds(7999));
  show_main_window(host);
  EXPECT_EQ(host.take_log(), (Log{"memory normal", "view visible", "show", "unminimize", "focus"}));
  host.advance(milliseconds(10000));
  EXPECT_TRUE(host.take_log().empty());
}

TEST_F(MainWindowTest, TrimRunsEightSecondsAfterHidingOrMinimising) {
  window.minimized = true;
  window.emit(WindowEventKind::kResized);
  EXPECT_EQ(host.take_log(), (Log{"memory low", "view invisible"}));
  host.advance(milliseconds(7999));
  EXPECT_TRUE(host.take_log().empty());
  host.advance(milliseconds(1));
  EXPECT_EQ(host.take_log(), (Log{"trim tree"}));  // visible but minimised

  // Each hide has its own trim, deciding on the state it finds.
  for (int i = 0; i < 3; ++i) {
    toggle_main_window(host);  // the minimised window is shown...
    toggle_main_window(host);  // ...and hidden again
    host.advance(milliseconds(1000));
  }
  host.take_log();
  host.advance(milliseconds(8000));
  EXPECT_EQ(host.take_log(), (Log{"trim tree", "trim tree", "trim tree"}));

  // A window that cannot be asked counts as out of sight; one that is gone is not trimmed.
  set_main_window_visible(host, window, false);
  window.visible = make_error("?");
  host.advance(kTrimDelay);
  set_main_window_visible(host, window, false);
  host.main_exists = false;
  host.advance(kTrimDelay);
  EXPECT_EQ(host.take_log(),
            (Log{"memory low", "view invisible", "trim tree", "memory low", "view invisible"}));
}

TEST_F(MainWindowTest, NoTrimWhileACallIsLive) {
  host.upd().in_call.store(true);
  window.emit(WindowEventKind::kCloseRequested);
  EXPECT_EQ(host.take_log(), (Log{"hide", "memory low", "view invisible"}));
  host.advance(milliseconds(20000));
  EXPECT_TRUE(host.take_log().empty());
}

TEST_F(MainWindowTest, TrimRequestLowersMemoryForTwoSeconds) {
  trim_webview_memory(host);  // shown
  EXPECT_EQ(host.take_log(), (Log{"memory low"}));
  host.advance(milliseconds(1999));
  EXPECT_TRUE(host.take_log().empty());
  host.advance(milliseconds(1));
  EXPECT_EQ(host.take_log(), (Log{"memory normal"}));

  for (auto [visible, minimized] : {std::pair{false, false}, std::pair{true, true}}) {
    window.visible = visible;
    window.minimized = minimized;
    trim_webview_memory(host);
    host.advance(milliseconds(5000));
    EXPECT_EQ(host.take_log(), (Log{"memory low"}));  // still low
  }
  window.visible = make_error("?");
  trim_webview_memory(host);
  host.advance(kRestoreDelay);
  EXPECT_EQ(host.take_log(), (Log{"memory low"}));
}

TEST_F(MainWindowTest, ToggleFollowsWhatTheWindowAnswers) {
  const struct {
    const char* name;
    Result<bool> visible;
    Result<bool> minimized;
    bool shows;
  } cases[] = {
      {"shown", true, false, false},
      {"hidden", false, false, true},
      {"minimised", true, true, true},
      {"cannot be asked", make_error("?"), false, true},
      {"visible, minimised state unknown", true, make_error("?"), false},
  };
  for (const auto& c : cases) {
    window.visible = c.visible;
    window.minimized = c.minimized;
    toggle_main_window(host);
    const Log log = host.take_log();
    if (c.shows) {
      EXPECT_EQ(log, (Log{"memory normal", "view visible", "show", "unminimize", "focus"}))
          << c.name;
    } else {
      EXPECT_EQ(log, (Log{"hide", "memory low", "view invisible"})) << c.name;
    }
  }
  host.main_exists = false;
  toggle_main_window(host);
  show_main_window(host);
  trim_webview_memory(host);
  EXPECT_TRUE(host.take_log().empty());
}

TEST_F(MainWindowTest, ATimerThatCannotStartIsFatal) {
  host.timers_fail = true;
  try {
    toggle_main_window(host);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "failed to spawn thread");
  }
  EXPECT_THROW(trim_webview_memory(host), FatalError);
}

}  // namespace
}  // namespace kestrin
