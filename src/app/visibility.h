#pragma once

#include <chrono>

#include "base/result.h"
#include "shell/app.h"
#include "shell/webview.h"
#include "shell/window.h"

// Showing and hiding the main window, and the memory it gives back while out of sight: the
// web view's memory level drops at once, and 8 s later the whole process tree is trimmed
// unless the window came back or a call is live.
namespace kestrin {

inline constexpr std::chrono::milliseconds kTrimDelay{8000};
inline constexpr std::chrono::milliseconds kRestoreDelay{2000};

// Gives back the memory of this process and of every process it started, away from the main
// thread. When none is in the managed state, this one is used: the platform's trim on the task
// runtime's blocking pool.
class ProcessTreeTrim {
 public:
  virtual ~ProcessTreeTrim() = default;
  // An error when the trim could not be started.
  virtual Result<void> start(shell::App& app);
};

// Shows, un-minimises and focuses the main window; nothing before it was built.
void show_main_window(shell::App& app);
// Shows a hidden or minimised window (or one that cannot be asked), hides a shown one.
void toggle_main_window(shell::App& app);

// The bookkeeping of every change of the window's visibility: web view memory level and
// visibility, and a delayed trim when it goes out of sight.
void set_main_window_visible(shell::App& app, shell::Window& window, bool visible);
void set_webview_low_memory(shell::App& app, shell::Window& window, bool low);
// Run on the main thread with the web view (posted by the two above).
void apply_memory_target(shell::WebView& view, bool low);
void set_controller_visible(shell::WebView& view, bool visible);

// A page's request to give memory back now (trim_memory, the end of a call): the web view's
// level goes low for 2 s, then back to normal if the window is on screen.
void trim_webview_memory(shell::App& app);

// The delayed steps, run on the main thread when their time comes; each reads the window's
// state as it then is.
void trim_process_tree_when_out_of_sight(shell::App& app);
void restore_memory_target(shell::App& app);

}  // namespace kestrin
