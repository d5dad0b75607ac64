#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "shell/managed_state.h"
#include "shell/webview.h"
#include "shell/window.h"

// What the main window's rules and its show/hide logic need of the shell, of the window
// labelled "main" and of its web view. The shell implements these over its real windows;
// everything here is called on the main thread.
namespace kestrin {

// Geometry and colours are the shell's own types.
using PhysicalPosition = shell::PhysicalPosition;
using PhysicalSize = shell::PhysicalSize;
// A monitor's full rectangle (not its work area), in physical pixels.
using MonitorArea = shell::PhysicalRect;
using LogicalSize = shell::LogicalSize;
using Rgba = shell::Rgba;

enum class WindowTheme { kLight, kDark };

// Everything the shell needs to build the main window and its web view.
struct MainWindowConfig {
  std::string label;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool visible = false;
  WindowTheme theme = WindowTheme::kDark;
  std::string url;  // relative to the shell's local asset origin
  // Runs at the start of every document of the main frame only, never in subframes.
  std::string initialization_script;
  Rgba background;  // of the window and of its web view
  // Before each top-level navigation of the web view; false refuses it.
  std::function<bool(const url::Url&)> navigation_guard;
  // A page asks for a new window; none is ever opened, the handler decides about the URL.
  std::function<void(const url::Url&)> new_window_handler;
};

// How much memory the web view's engine may keep while its window is out of sight.
enum class WebViewMemoryLevel { kNormal, kLow };

// Conveniences of the web view that the main window turns off.
enum class WebViewFeature {
  kPasswordAutosave,
  kGeneralAutofill,
  kZoomControl,
  kStatusBar,
  kPinchZoom,
  kSwipeNavigation,
  kBrowserAcceleratorKeys,
  kDevTools,
};

enum class PermissionKind {
  kMicrophone,
  kCamera,
  kNotifications,
  kGeolocation,
  kClipboardRead,
  kOther
};
enum class PermissionState { kAllow, kDeny };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::kOther;
  std::string requesting_uri;  // of the frame that asks
};

using ContextMenuItemKind = shell::ContextMenuItemKind;

// What becomes of the context menu the engine offers.
struct ContextMenuEdit {
  std::vector<std::size_t> remove;  // item indices, highest first, so removing in turn holds
  bool open_menu = true;            // false: no menu at all
  bool operator==(const ContextMenuEdit&) const = default;
};

// A main-frame load that did not complete.
struct LoadFailure {
  std::string address;     // the address that failed to load
  bool cancelled = false;  // stopped on purpose (a new navigation, a refused one, stop)
};

class MainWebView;

// The engine events of the main web view; the shell calls them on the main thread.
struct MainWebViewHandlers {
  std::function<PermissionState(MainWebView* sender, const PermissionRequest& request)>
      permission_requested;
  std::function<ContextMenuEdit(std::span<const ContextMenuItemKind> items, bool editable_target)>
      context_menu_requested;
  std::function<void(bool contains_fullscreen_element)> fullscreen_element_changed;
  std::function<void(const LoadFailure& failure)> load_failed;
};

// The main window's web view, reached on the main thread only (see MainWindow::post_to_webview).
class MainWebView {
 public:
  virtual ~MainWebView() = default;
  // An error when the engine does not offer the feature or cannot turn it off.
  virtual Result<void> disable_feature(WebViewFeature feature) = 0;
  // Installed once; the handlers live as long as the web view.
  virtual void set_handlers(MainWebViewHandlers handlers) = 0;
  virtual Result<std::string> current_url() = 0;
  virtual Result<void> set_memory_level(WebViewMemoryLevel level) = 0;
  // Whether the engine treats the view as on screen (rendering, timers, media).
  virtual Result<void> set_visible(bool visible) = 0;
};

enum class WindowEventKind {
  kCloseRequested,
  // A change of size, and of the minimised state (which some window systems report as a
  // state change rather than a size change): both reach the visibility bookkeeping.
  kResized,
  kMoved,
  kDestroyed,
  kFocusChanged,
  kScaleFactorChanged,
  kDragDrop,
  kThemeChanged,
};

struct WindowEventReply {
  bool prevent_close = false;  // for kCloseRequested: keep the window
};

// The window labelled "main". Geometry in physical pixels.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Its native handle (the X11 window id).
  virtual Result<std::uint64_t> native_handle() = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<std::vector<MonitorArea>> monitors() = 0;
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;  // none when there is none
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;

  // The window's background, then its web view's; the web view's is left when the window's fails.
  virtual Result<void> set_background_color(Rgba color) = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;  // shown; still true while minimised
  virtual Result<bool> is_minimized() = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;

  virtual Result<void> navigate(std::string_view url) = 0;

  // Runs step later on the main thread with the window's web view; steps run in the order
  // they were posted.
  virtual Result<void> post_to_webview(std::function<void(MainWebView&)> step) = 0;

  // The one listener of the window's events.
  virtual void set_event_listener(std::function<WindowEventReply(WindowEventKind)> listener) = 0;
};

// The application as the main window's logic sees it.
class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;

  // Builds the window labelled "main"; the window lives until the process ends.
  virtual Result<MainWindow*> build_main_window(const MainWindowConfig& config) = 0;
  // The window labelled "main", or nullptr before it was built.
  virtual MainWindow* find_main_window() = 0;

  // Hands a URL to the system's default handler (browser, mail program).
  virtual Result<void> open_with_default_handler(std::string_view url) = 0;
  // Ends the application; the process exits with code.
  virtual void exit_app(int code) = 0;

  // Where State and Upd are registered.
  virtual shell::ManagedState& managed_state() = 0;

  // Runs task once on the main thread after delay.
  virtual Result<void> run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Runs task away from the main thread, which never waits for it.
  virtual Result<void> run_in_background(std::function<void()> task) = 0;

  // Gives back the memory of this process and of every process it started; runs in the
  // background. The default trims the real process tree.
  virtual void trim_process_tree_memory();
};

}  // namespace kestrin
