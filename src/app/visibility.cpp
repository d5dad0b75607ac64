#include "app/visibility.h"

#include "app/main_window.h"
#include "base/fatal.h"
#include "base/log.h"
#include "platform/memory_trim.h"
#include "shell/task_runtime.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

// The delayed steps stand where short-lived threads would; failing to start one is as fatal.
constexpr const char* kSpawnFailure = "failed to spawn thread";

}  // namespace

Result<void> ProcessTreeTrim::start(shell::App& app) {
  auto* runtime = app.managed().try_state<shell::TaskRuntime>();
  if (!runtime || !runtime->spawn_blocking([] { ignore_failure(platform::trim_process_tree()); })) {
    return make_error("background work: the task runtime is not running");
  }
  return {};
}

void show_main_window(shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  set_main_window_visible(app, *window, true);
  ignore_failure(window->show());
  ignore_failure(window->unminimize());
  ignore_failure(window->set_focus());
}

void toggle_main_window(shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  const Result<bool> visible = window->is_visible();
  if (!visible.ok() || !*visible) {
    show_main_window(app);
    return;
  }
  const Result<bool> minimized = window->is_minimized();
  if (minimized.ok() && *minimized) {
    show_main_window(app);
    return;
  }
  ignore_failure(window->hide());
  set_main_window_visible(app, *window, false);
}

void set_main_window_visible(shell::App& app, shell::Window& window, bool visible) {
  if (!visible) {
    auto scheduled = app.post([&app] { trim_process_tree_when_out_of_sight(app); }, kTrimDelay);
    if (!scheduled) fatal(kSpawnFailure);
  }
  set_webview_low_memory(app, window, !visible);
  ignore_failure(post_to_webview(
      app, window, [visible](shell::WebView& view) { set_controller_visible(view, visible); }));
}

void set_webview_low_memory(shell::App& app, shell::Window& window, bool low) {
  ignore_failure(post_to_webview(app, window,
                                 [low](shell::WebView& view) { apply_memory_target(view, low); }));
}

void apply_memory_target(shell::WebView& view, bool low) {
  ignore_failure(
      view.set_memory_level(low ? shell::MemoryLevel::kLow : shell::MemoryLevel::kNormal));
}

void set_controller_visible(shell::WebView& view, bool visible) {
  ignore_failure(view.set_page_visible(visible));
}

void trim_webview_memory(shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  set_webview_low_memory(app, *window, true);
  auto scheduled = app.post([&app] { restore_memory_target(app); }, kRestoreDelay);
  if (!scheduled) fatal(kSpawnFailure);
}

void trim_process_tree_when_out_of_sight(shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  // A window that cannot be asked counts as out of sight.
  const Result<bool> visible = window->is_visible();
  if (visible.ok() && *visible) {
    const Result<bool> minimized = window->is_minimized();
    if (!minimized.ok() || !*minimized) return;  // on screen
  }
  if (app.managed().state<Upd>().in_call.load()) return;
  auto* trim = app.managed().try_state<ProcessTreeTrim>();
  auto started = trim ? trim->start(app) : ProcessTreeTrim().start(app);
  if (!started) fatal(kSpawnFailure);
}

void restore_memory_target(shell::App& app) {
  auto window = find_main_window(app);
  if (!window) return;
  // Hidden: stays low until the window is shown again.
  const Result<bool> visible = window->is_visible();
  if (!visible.ok() || !*visible) return;
  const Result<bool> minimized = window->is_minimized();
  if (minimized.ok() && *minimized) return;
  set_webview_low_memory(app, *window, false);
}

}  // namespace kestrin
