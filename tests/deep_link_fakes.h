/*
 * Replaces the real window and its host, so that handlers can be tested without a display.
 * Showing, hiding, focusing and navigating append a line to one log, whose order tests can
 * compare; the other window calls succeed without leaving a trace. The host owns the window and
 * hands out pointers to it, so it has to outlive whoever keeps one.
 */
#pragma once

// A main window and host that record what the deep-link and tray handlers do to them.
#include <string>
#include <vector>

#include "app/main_window_host.h"

namespace kestrin::testing {

class RecordingWindow : public MainWindow {
 public:
  Result<std::uint64_t> native_handle() override { return std::uint64_t{1}; }
  Result<PhysicalPosition> outer_position() override { return PhysicalPosition{}; }
  Result<PhysicalSize> outer_size() override { return PhysicalSize{}; }
  Result<std::vector<MonitorArea>> monitors() override { return std::vector<MonitorArea>{}; }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    return std::optional<MonitorArea>{};
  }
  Result<void> set_inner_size(PhysicalSize) override { return {}; }
  Result<void> set_outer_position(PhysicalPosition) override { return {}; }
  Result<void> set_background_color(Rgba) override { return {}; }
  Result<void> show() override {
    visible = true;
    log.push_back("show");
    return {};
  }
  Result<void> hide() override {
    visible = false;
    log.push_back("hide");
    return {};
  }
  Result<void> unminimize() override { return {}; }
  Result<void> set_focus() override {
    log.push_back("focus");
    return {};
  }
  // Follows the last show() or hide() and is false before the first.
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_minimized() override { return false; }
  Result<void> set_fullscreen(bool) override { return {}; }
  Result<void> navigate(std::string_view url) override {
    log.push_back("navigate " + std::string(url));
    return {};
  }
  // Reports success but drops the function without running it, so nothing that depends on it
  // happens.
  Result<void> post_to_webview(std::function<void(MainWebView&)>) override { return {}; }
  void set_event_listener(std::function<WindowEventReply(WindowEventKind)>) override {}

  bool visible = false;
  std::vector<std::string> log;
};

class RecordingHost : public MainWindowHost {
 public:
  // Hands out the window whatever has_window says; that flag only governs find_main_window().
  Result<MainWindow*> build_main_window(const MainWindowConfig&) override { return &window; }
  MainWindow* find_main_window() override { return has_window ? &window : nullptr; }
  Result<void> open_with_default_handler(std::string_view) override { return {}; }
  void exit_app(int) override {}
  shell::ManagedState& managed_state() override { return managed; }
  // The delayed function is dropped, not run later; the same goes for run_in_background().
  Result<void> run_after(std::chrono::milliseconds, std::function<void()>) override { return {}; }
  Result<void> run_in_background(std::function<void()>) override { return {}; }
  void trim_process_tree_memory() override {}

  RecordingWindow window;
  bool has_window = true;
  shell::ManagedState managed;
};

}  // namespace kestrin::testing
