#include "app/visibility.h"

#include "base/fatal.h"
#include "platform/memory_trim.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

// The delayed steps stand where short-lived threads would; failing to start one is as fatal.
constexpr const char* kSpawnFailure = "failed to spawn thread";

}  // namespace

void MainWindowHost::trim_process_tree_memory() { platform::trim_process_tree(); }

void show_main_window(MainWindowHost& host) {
  MainWindow* window = host.find_main_window();
  if (!window) return;
  set_main_window_visible(host, *window, true);
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void toggle_main_window(MainWindowHost& host) {
  MainWindow* window = host.find_main_window();
  if (!window) return;
  const Result<bool> visible = window->is_visible();
  if (!visible.ok() || !*visible) {
    show_main_window(host);
    return;
  }
  const Result<bool> minimized = window->is_minimized();
  if (minimized.ok() && *minimized) {
    show_main_window(host);
    return;
  }
  (void)window->hide();
  set_main_window_visible(host, *window, false);
}

void set_main_window_visible(MainWindowHost& host, MainWindow& window, bool visible) {
  if (!visible) {
    auto scheduled =
        host.run_after(kTrimDelay, [&host] { trim_process_tree_when_out_of_sight(host); });
    if (!scheduled) fatal(kSpawnFailure);
  }
  set_webview_low_memory(window, !visible);
  (void)window.post_to_webview(
      [visible](MainWebView& view) { set_controller_visible(view, visible); });
}

void set_webview_low_memory(MainWindow& window, bool low) {
  (void)window.post_to_webview([low](MainWebView& view) { apply_memory_target(view, low); });
}

void apply_memory_target(MainWebView& view, bool low) {
  (void)view.set_memory_level(low ? WebViewMemoryLevel::kLow : WebViewMemoryLevel::kNormal);
}

void set_controller_visible(MainWebView& view, bool visible) { (void)view.set_visible(visible); }

void trim_webview_memory(MainWindowHost& host) {
  MainWindow* window = host.find_main_window();
  if (!window) return;
  set_webview_low_memory(*window, true);
  auto scheduled = host.run_after(kRestoreDelay, [&host] { restore_memory_target(host); });
  if (!scheduled) fatal(kSpawnFailure);
}

void trim_process_tree_when_out_of_sight(MainWindowHost& host) {
  MainWindow* window = host.find_main_window();
  if (!window) return;
  // A window that cannot be asked counts as out of sight.
  const Result<bool> visible = window->is_visible();
  if (visible.ok() && *visible) {
    const Result<bool> minimized = window->is_minimized();
    if (!minimized.ok() || !*minimized) return;  // on screen
  }
  if (host.managed_state().state<Upd>().in_call.load()) return;
  auto started = host.run_in_background([&host] { host.trim_process_tree_memory(); });
  if (!started) fatal(kSpawnFailure);
}

void restore_memory_target(MainWindowHost& host) {
  MainWindow* window = host.find_main_window();
  if (!window) return;
  // Hidden: stays low until the window is shown again.
  const Result<bool> visible = window->is_visible();
  if (!visible.ok() || !*visible) return;
  const Result<bool> minimized = window->is_minimized();
  if (minimized.ok() && *minimized) return;
  set_webview_low_memory(*window, false);
}

}  // namespace kestrin
