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
#include "updater/upd.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

class FakeWebView : public MainWebView {
 public:
  explicit FakeWebView(Log& log) : log_(log) {}
  Result<void> disable_feature(WebViewFeature feature) override {
    log_.push_back("disable " + std::to_string(static_cast<int>(feature)));
    if (feature == WebViewFeature::kStatusBar) return make_error("not offered");
    return {};
  }
  void set_handlers(MainWebViewHandlers installed) override {
    log_.push_back("handlers");
    handlers = std::move(installed);
  }
  Result<std::string> current_url() override { return url; }
  Result<void> set_memory_level(WebViewMemoryLevel level) override {
    log_.push_back(level == WebViewMemoryLevel::kLow ? "memory low" : "memory normal");
    return {};
  }
  Result<void> set_visible(bool visible) override {
    log_.push_back(visible ? "view visible" : "view invisible");
    return {};
  }

  MainWebViewHandlers handlers;
  Result<std::string> url = std::string("https://app.example/");

 private:
  Log& log_;
};

class FakeWindow : public MainWindow {
 public:
  explicit FakeWindow(Log& log) : view(log), log_(log) {}

  Result<std::uint64_t> native_handle() override { return handle; }
  Result<PhysicalPosition> outer_position() override { return position; }
  Result<PhysicalSize> outer_size() override { return size; }
  Result<std::vector<MonitorArea>> monitors() override { return monitor_list; }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    log_.push_back("primary?");
    return primary;
  }
  Result<void> set_inner_size(PhysicalSize to) override {
    log_.push_back("size " + std::to_string(to.width) + "x" + std::to_string(to.height));
    return make_error("refused");  // a failure does not stop the next step
  }
  Result<void> set_outer_position(PhysicalPosition to) override {
    log_.push_back("position " + std::to_string(to.x) + "," + std::to_string(to.y));
    return {};
  }
  Result<void> set_background_color(Rgba color) override {
    log_.push_back("background " + std::to_string(color.red) + "," + std::to_string(color.green) +
                   "," + std::to_string(color.blue) + "," + std::to_string(color.alpha));
    return {};
  }
  Result<void> show() override {
    log_.push_back("show");
    visible = true;
    return {};
  }
  Result<void> hide() override {
    log_.push_back("hide");
    visible = false;
    return {};
  }
  Result<void> unminimize() override {
    log_.push_back("unminimize");
    minimized = false;
    return {};
  }
  Result<void> set_focus() override {
    log_.push_back("focus");
    return {};
  }
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_minimized() override { return minimized; }
  Result<void> set_fullscreen(bool on) override {
    log_.push_back(on ? "fullscreen on" : "fullscreen off");
    return {};
  }
  Result<void> navigate(std::string_view url) override {
    log_.push_back("navigate " + std::string(url));
    return {};
  }
  // Posted steps run in order; running them at once keeps that order.
  Result<void> post_to_webview(std::function<void(MainWebView&)> step) override {
    step(view);
    return {};
  }
  void set_event_listener(std::function<WindowEventReply(WindowEventKind)> on_event) override {
    listener = std::move(on_event);
  }

  FakeWebView view;
  std::function<WindowEventReply(WindowEventKind)> listener;
  Result<std::uint64_t> handle = std::uint64_t{0x3a00007};
  Result<PhysicalPosition> position = PhysicalPosition{100, 100};
  Result<PhysicalSize> size = PhysicalSize{1280, 800};
  Result<std::vector<MonitorArea>> monitor_list = std::vector<MonitorArea>{{{0, 0}, {1920, 1080}}};
  Result<std::optional<MonitorArea>> primary = std::optional<MonitorArea>{{{0, 0}, {1920, 1080}}};
  Result<bool> visible = false;
  Result<bool> minimized = false;

 private:
  Log& log_;
};

// A shell whose timers run on a fake clock.
class FakeHost : public MainWindowHost {
 public:
  FakeHost() : window(log) {
    EXPECT_TRUE(registry.manage(std::make_unique<Upd>()));
    EXPECT_TRUE(registry.manage(std::make_unique<State>(default_settings(), true)));
  }

  Result<MainWindow*> build_main_window(const MainWindowConfig& config) override {
    if (!build_error.empty()) return make_error(build_error);
    built = config;
    return &window;
  }
  MainWindow* find_main_window() override { return built && !window_gone ? &window : nullptr; }
  Result<void> open_with_default_handler(std::string_view url) override {
    log.push_back("open " + std::string(url));
    return {};
  }
  void exit_app(int code) override { log.push_back("exit " + std::to_string(code)); }
  shell::ManagedState& managed_state() override { return registry; }
  Result<void> run_after(milliseconds delay, std::function<void()> task) override {
    if (timers_fail) return make_error("timer: no resources");
    timers.emplace(now + delay, std::move(task));
    return {};
  }
  Result<void> run_in_background(std::function<void()> task) override {
    task();
    return {};
  }
  void trim_process_tree_memory() override { log.push_back("trim tree"); }

  // Runs every timer due up to now + step, in time order.
  void advance(milliseconds step) {
    const milliseconds until = now + step;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto node = timers.extract(timers.begin());
      now = node.key();
      node.mapped()();
    }
    now = until;
  }

  // The log since the last call.
  Log take_log() { return std::exchange(log, {}); }

  Upd& upd() { return registry.state<Upd>(); }
  State& state() { return registry.state<State>(); }

  Log log;
  FakeWindow window;
  shell::ManagedState registry;
  std::optional<MainWindowConfig> built;
  std::string build_error;
  bool window_gone = false;
  bool timers_fail = false;
  milliseconds now{0};
  std::multimap<milliseconds, std::function<void()>> timers;
};

// A built main window, shown or hidden, with the log emptied.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_hwnd.store(0);
    ASSERT_TRUE(create_main_window(host, "https://app.example/", false, "bridge();").ok());
    host.take_log();
  }
  FakeHost host;
  FakeWindow& window = host.window;
};

TEST(CreateMainWindow, ShownStartRunsEveryStepInOrder) {
  FakeHost host;
  main_hwnd.store(0);
  ASSERT_TRUE(create_main_window(host, "https://app.example/#join/AB", false, "bridge();").ok());
  ASSERT_TRUE(host.built);
  const MainWindowConfig& config = *host.built;
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.title, "Kestrin");
  EXPECT_EQ(config.inner_size, (LogicalSize{1280, 800}));
  EXPECT_EQ(config.min_inner_size, (LogicalSize{900, 560}));
  EXPECT_FALSE(config.visible);
  EXPECT_EQ(config.theme, WindowTheme::kDark);
  EXPECT_EQ(config.url, "index.html?next=https%3A%2F%2Fapp.example%2F%23join%2FAB");
  EXPECT_EQ(config.initialization_script, "bridge();");
  EXPECT_EQ(config.background, (Rgba{20, 22, 26, 255}));
  EXPECT_EQ(main_hwnd.load(), 0x3a00007u);
  EXPECT_EQ(host.take_log(),
            (Log{"disable 0", "disable 1", "disable 2", "disable 3", "disable 4", "disable 5",
                 "disable 6", "disable 7", "handlers", "background 20,22,26,255", "memory normal",
                 "view visible", "show", "focus"}));
  EXPECT_TRUE(host.window.view.handlers.load_failed);
  EXPECT_TRUE(host.window.listener);
  EXPECT_TRUE(host.timers.empty());
}

TEST(CreateMainWindow, MinimizedStartStaysHiddenButIsStillPlacedAndPainted) {
  FakeHost host;
  host.window.position = PhysicalPosition{100, 2000};  // below the only monitor
  host.window.size = PhysicalSize{1200, 800};
  ASSERT_TRUE(create_main_window(host, "https://app.example/", true, "").ok());
  const Log log = host.take_log();
  const Log after_handlers(std::find(log.begin(), log.end(), "handlers") + 1, log.end());
  EXPECT_EQ(after_handlers,
            (Log{"primary?", "size 1200x800", "position 360,140", "background 20,22,26,255"}));
  EXPECT_FALSE(*host.window.visible);
}

TEST(CreateMainWindow, BuildFailureIsReturnedAndNothingElseRuns) {
  FakeHost host;
  host.build_error = "window: no display";
  main_hwnd.store(0);
  const auto created = create_main_window(host, "https://app.example/", false, "");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "window: no display");
  EXPECT_TRUE(host.take_log().empty());
  EXPECT_EQ(main_hwnd.load(), 0u);
}

TEST(CreateMainWindow, UnreadableHandleOrGeometryIsPassedOver) {
  FakeHost host;
  main_hwnd.store(0);
  host.window.handle = make_error("no handle");
  host.window.monitor_list = make_error("no monitors");
  host.window.position = PhysicalPosition{100, 2000};
  ASSERT_TRUE(create_main_window(host, "https://app.example/", false, "").ok());
  EXPECT_EQ(main_hwnd.load(), 0u);
  const Log log = host.take_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "primary?"), 0);
  EXPECT_EQ(log.back(), "focus");
}

TEST_F(MainWindowTest, CloseHidesToTrayOrQuitsPerTheSetting) {
  EXPECT_TRUE(window.listener(WindowEventKind::kCloseRequested).prevent_close);
  EXPECT_EQ(host.take_log(), (Log{"hide", "memory low", "view invisible"}));
  EXPECT_EQ(host.timers.size(), 1u);

  host.state().settings.lock()->closeToTray = false;
  EXPECT_FALSE(window.listener(WindowEventKind::kCloseRequested).prevent_close);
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
    window.listener(WindowEventKind::kResized);
    EXPECT_EQ(host.take_log().back(), c.view);
  }
  for (auto other : {WindowEventKind::kMoved, WindowEventKind::kFocusChanged,
                     WindowEventKind::kThemeChanged, WindowEventKind::kDestroyed}) {
    EXPECT_FALSE(window.listener(other).prevent_close);
  }
  EXPECT_TRUE(host.take_log().empty());
}

TEST_F(MainWindowTest, HandlersReachTheWindowAndTheOpener) {
  auto& handlers = window.view.handlers;
  handlers.load_failed({"https://app.example/a b", false});
  handlers.load_failed({"https://app.example/", true});
  handlers.load_failed({"http://app.example/", false});
  handlers.fullscreen_element_changed(true);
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
  window.view.url = trusted_page;
  const PermissionRequest microphone{PermissionKind::kMicrophone, TRUSTED_ORIGINS[0] + "/"};
  EXPECT_EQ(handlers.permission_requested(&window.view, microphone), PermissionState::kAllow);
  EXPECT_EQ(handlers.permission_requested(nullptr, microphone), PermissionState::kDeny);
  window.view.url = make_error("no source");
  EXPECT_EQ(handlers.permission_requested(&window.view, microphone), PermissionState::kDeny);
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
  window.listener(WindowEventKind::kResized);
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
  host.window_gone = true;
  host.advance(kTrimDelay);
  EXPECT_EQ(host.take_log(),
            (Log{"memory low", "view invisible", "trim tree", "memory low", "view invisible"}));
}

TEST_F(MainWindowTest, NoTrimWhileACallIsLive) {
  host.upd().in_call.store(true);
  window.listener(WindowEventKind::kCloseRequested);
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
  host.window_gone = true;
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
