#pragma once

// A shell with one window labelled "main" and its web view, recording into one log what the
// program's rules do to them. Tasks posted without a delay run at once, which keeps their
// order; delayed ones wait for advance() on a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/opener.h"
#include "shell/webview.h"
#include "shell/window.h"

namespace kestrin::testing {

using Log = std::vector<std::string>;

class FakeWebView : public shell::WebView {
 public:
  explicit FakeWebView(Log& log) : log_(log) {}

  Result<void> navigate(std::string_view to) override {
    log_.push_back("navigate " + std::string(to));
    return {};
  }
  Result<std::string> url() override { return page; }
  Result<void> evaluate_script(std::string script) override {
    log_.push_back("script " + script);
    return {};
  }
  Result<void> set_background_color(shell::Rgba) override { return {}; }
  Result<void> set_memory_level(shell::MemoryLevel level) override {
    log_.push_back(level == shell::MemoryLevel::kLow ? "memory low" : "memory normal");
    return {};
  }
  Result<void> set_feature(shell::WebViewFeature feature, bool enabled) override {
    log_.push_back((enabled ? "enable " : "disable ") + std::to_string(static_cast<int>(feature)));
    if (missing_features.contains(feature)) return make_error("not offered");
    return {};
  }
  Result<void> set_page_visible(bool visible) override {
    log_.push_back(visible ? "view visible" : "view invisible");
    return {};
  }
  Result<void> set_permission_handler(shell::PermissionHandler handler) override {
    log_.push_back("permission handler");
    permission = std::move(handler);
    return {};
  }
  Result<void> set_context_menu_handler(shell::ContextMenuHandler handler) override {
    log_.push_back("context menu handler");
    context_menu = std::move(handler);
    return {};
  }
  Result<void> set_fullscreen_handler(shell::FullscreenHandler handler) override {
    log_.push_back("fullscreen handler");
    fullscreen = std::move(handler);
    return {};
  }
  Result<void> set_load_failed_handler(shell::LoadFailedHandler handler) override {
    log_.push_back("load failed handler");
    load_failed = std::move(handler);
    return {};
  }
  Result<void> set_navigation_completed_handler(
      shell::NavigationCompletedHandler handler) override {
    log_.push_back("navigation completed handler");
    navigation_completed = std::move(handler);
    return {};
  }

  Result<std::string> page = std::string("https://app.example/");
  std::set<shell::WebViewFeature> missing_features;  // answered with an error
  shell::PermissionHandler permission;
  shell::ContextMenuHandler context_menu;
  shell::FullscreenHandler fullscreen;
  shell::LoadFailedHandler load_failed;
  shell::NavigationCompletedHandler navigation_completed;

 private:
  Log& log_;
};

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, Log& log) : view(log), label_(std::move(label)), log_(log) {}

  const std::string& label() const override { return label_; }
  shell::WebView& webview() override { return view; }
  Result<std::uint64_t> native_handle() override { return handle; }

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
  Result<bool> is_focused() override { return false; }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_fullscreen() override { return false; }
  Result<bool> is_decorated() override { return true; }
  Result<void> set_maximized(bool on) override {
    log_.push_back(on ? "maximized on" : "maximized off");
    return {};
  }
  Result<void> set_fullscreen(bool on) override {
    log_.push_back(on ? "fullscreen on" : "fullscreen off");
    return {};
  }
  Result<void> set_decorations(bool) override { return {}; }

  Result<shell::PhysicalPosition> outer_position() override { return position; }
  Result<shell::PhysicalSize> outer_size() override { return size; }
  Result<shell::PhysicalSize> inner_size() override { return size; }
  Result<void> set_outer_position(shell::PhysicalPosition to) override {
    log_.push_back("position " + std::to_string(to.x) + "," + std::to_string(to.y));
    return {};
  }
  Result<void> set_inner_size(shell::PhysicalSize to) override {
    log_.push_back("size " + std::to_string(to.width) + "x" + std::to_string(to.height));
    return resize_answer;
  }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<shell::Monitor>> current_monitor() override {
    return std::optional<shell::Monitor>();
  }
  Result<void> set_background_color(shell::Rgba color) override {
    log_.push_back("background " + std::to_string(color.red) + "," + std::to_string(color.green) +
                   "," + std::to_string(color.blue) + "," + std::to_string(color.alpha));
    return {};
  }
  Result<void> set_shape(std::optional<std::vector<shell::PhysicalRect>>) override { return {}; }
  Result<void> add_event_listener(shell::WindowEventListener listener) override {
    listeners.push_back(std::move(listener));
    return {};
  }

  // What the window system would report: every listener hears it, in turn.
  shell::WindowEvent emit(shell::WindowEventKind kind) {
    shell::WindowEvent event(kind);
    for (auto& listener : listeners) listener(event);
    return event;
  }

  FakeWebView view;
  std::vector<shell::WindowEventListener> listeners;
  Result<std::uint64_t> handle = std::uint64_t{0x3a00007};
  Result<shell::PhysicalPosition> position = shell::PhysicalPosition{100, 100};
  Result<shell::PhysicalSize> size = shell::PhysicalSize{1280, 800};
  Result<void> resize_answer;
  Result<bool> visible = false;
  Result<bool> minimized = false;

 private:
  std::string label_;
  Log& log_;
};

class FakeOpener : public shell::Opener {
 public:
  explicit FakeOpener(Log& log) : log_(log) {}
  Result<void> open_url(std::string_view url) override {
    log_.push_back("open " + std::string(url));
    return {};
  }

 private:
  Log& log_;
};

// The shell itself: the main window once created (or once main_exists is set), its monitors,
// the opener, exit, and the timers of post() on a fake clock.
class FakeApp : public shell::App {
 public:
  FakeApp()
      : App([](std::function<void()> task) {
          task();
          return true;
        }),
        main("main", log) {
    managed().manage<shell::Opener>(std::make_unique<FakeOpener>(log));
  }

  const context::AppContext& context() const override {
    ++context_reads;
    return context_;
  }
  const std::vector<std::string>& args() const override { return args_; }

  Result<std::shared_ptr<shell::Window>> create_window(shell::WindowOptions options) override {
    if (!build_error.empty()) return make_error(build_error);
    if (options.label != main.label() || main_exists) return make_error("window: label taken");
    built = std::move(options);
    main_exists = true;
    return main_window();
  }
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    return label == main.label() && main_exists ? main_window() : nullptr;
  }

  Result<std::vector<shell::Monitor>> monitors() override {
    if (!monitor_areas) return make_error(monitor_areas.error());
    std::vector<shell::Monitor> list;
    for (const shell::PhysicalRect& area : *monitor_areas) list.push_back(monitor_at(area));
    return list;
  }
  Result<std::optional<shell::Monitor>> primary_monitor() override {
    log.push_back("primary?");
    if (!primary_area) return make_error(primary_area.error());
    if (!*primary_area) return std::optional<shell::Monitor>();
    return std::optional<shell::Monitor>(monitor_at(**primary_area));
  }

  Result<void> post(std::function<void()> task, std::chrono::milliseconds delay) override {
    if (delay.count() == 0) {
      task();
      return {};
    }
    if (timers_fail) return make_error("timer: no resources");
    timers.emplace(now + delay, std::move(task));
    return {};
  }

  bool is_main_thread() const override { return true; }
  void exit(int code) override { log.push_back("exit " + std::to_string(code)); }
  void restart() override { log.push_back("restart"); }

  // Runs every timer due up to now + step, in time order.
  void advance(std::chrono::milliseconds step) {
    const std::chrono::milliseconds until = now + step;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto node = timers.extract(timers.begin());
      now = node.key();
      node.mapped()();
    }
    now = until;
  }

  // The log since the last call.
  Log take_log() { return std::exchange(log, {}); }

  Log log;
  FakeWindow main;
  bool main_exists = false;
  std::optional<shell::WindowOptions> built;  // what create_window was given
  std::string build_error;                    // create_window's answer when not empty
  Result<std::vector<shell::PhysicalRect>> monitor_areas =
      std::vector<shell::PhysicalRect>{{{0, 0}, {1920, 1080}}};
  Result<std::optional<shell::PhysicalRect>> primary_area =
      std::optional<shell::PhysicalRect>{{{0, 0}, {1920, 1080}}};
  bool timers_fail = false;  // delayed posts answer with an error
  std::chrono::milliseconds now{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  mutable int context_reads = 0;

 private:
  [[noreturn]] void run_loop() override { std::abort(); }

  // The window belongs to the fake; the pointer handed out owns nothing.
  std::shared_ptr<shell::Window> main_window() {
    return std::shared_ptr<shell::Window>(std::shared_ptr<void>(), &main);
  }
  static shell::Monitor monitor_at(const shell::PhysicalRect& area) {
    shell::Monitor monitor;
    monitor.area = area;
    monitor.work_area = area;
    return monitor;
  }

  context::AppContext context_;
  std::vector<std::string> args_{"kestrin"};
};

// A shell whose main window already exists, as it does once the program is set up.
class FakeAppWithMainWindow : public FakeApp {
 public:
  FakeAppWithMainWindow() { main_exists = true; }
};

// The window's own steps in a log: navigations, show, hide and focus.
inline Log window_steps(const Log& log) {
  Log steps;
  for (const std::string& entry : log) {
    if (entry.starts_with("navigate ") || entry == "show" || entry == "hide" || entry == "focus") {
      steps.push_back(entry);
    }
  }
  return steps;
}

}  // namespace kestrin::testing
