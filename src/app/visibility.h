#pragma once

#include <chrono>

#include "app/main_window_host.h"

// Showing and hiding the main window, and the memory it gives back while out of sight: the
// web view's memory level drops at once, and 8 s later the whole process tree is trimmed
// unless the window came back or a call is live.
namespace kestrin {

inline constexpr std::chrono::milliseconds kTrimDelay{8000};
inline constexpr std::chrono::milliseconds kRestoreDelay{2000};

// Shows, un-minimises and focuses the main window.
void show_main_window(MainWindowHost& host);
// Shows a hidden or minimised window (or one that cannot be asked), hides a shown one.
void toggle_main_window(MainWindowHost& host);

// The bookkeeping of every change of the window's visibility: web view memory level and
// visibility, and a delayed trim when it goes out of sight.
void set_main_window_visible(MainWindowHost& host, MainWindow& window, bool visible);
void set_webview_low_memory(MainWindow& window, bool low);
// Run on the main thread with the web view (posted by the two above).
void apply_memory_target(MainWebView& view, bool low);
void set_controller_visible(MainWebView& view, bool visible);

// A page's request to give memory back now (trim_memory, the end of a call): the web view's
// level goes low for 2 s, then back to normal if the window is on screen.
void trim_webview_memory(MainWindowHost& host);

// The delayed steps, run on the main thread when their time comes; each reads the window's
// state as it then is.
void trim_process_tree_when_out_of_sight(MainWindowHost& host);
void restore_memory_target(MainWindowHost& host);

}  // namespace kestrin
