#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace kestrin::shell {

class WebView;

// Screen pixels as the display has them (logical pixels times the scale factor).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

// DPI-independent pixels.
struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

struct Monitor {
  std::uint64_t id = 0;    // stable while the monitor stays connected (the display's output id)
  std::string name;        // may be empty
  PhysicalRect area;       // the full rectangle
  PhysicalRect work_area;  // without panels and docks
  double scale_factor = 1.0;
};

enum class WindowEventKind {
  kCloseRequested,  // the user asked to close; a listener may prevent it
  kDestroyed,
  kFocused,
  kUnfocused,
  kMoved,
  kResized,  // also after every kMinimized and kRestored
  kMinimized,
  kRestored,
  kShown,
  kHidden,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}

  WindowEventKind kind() const { return kind_; }
  // kMoved: the new outer position. kResized: the new inner size.
  PhysicalPosition position;
  PhysicalSize size;

  // Only a kCloseRequested event can be prevented; the window then stays.
  void prevent_close() { close_prevented_ = kind_ == WindowEventKind::kCloseRequested; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// Called on the main thread before each top-level navigation of the window's web view; false
// refuses it. Subframe navigations are not guarded.
using NavigationGuard = std::function<bool(const url::Url& url)>;
// Called on the main thread when a page asks for a new window (a link with a target, or
// window.open). No window is ever opened for it: the handler decides what becomes of the URL.
using NewWindowHandler = std::function<void(const url::Url& url)>;

struct WindowOptions {
  std::string label;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool dark_theme = false;  // the toolkit's dark variant; it applies to every window at once
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;  // no taskbar button, not in the window switcher
  bool focusable = true;      // false: never takes the focus, not even when shown
  bool notification = false;  // typed as a notification popup for the window manager
  bool transparent = false;   // window and web view see-through where the page is
  std::optional<Rgba> background;
  // Absolute, or relative to the local asset origin ("index.html?next=...").
  std::string url;
  // Runs at the start of every document of the main frame, before the page's scripts; never
  // in subframes. Empty: none.
  std::string initialization_script;
  NavigationGuard navigation_guard;
  NewWindowHandler new_window_handler;
};

using WindowEventListener = std::function<void(WindowEvent& event)>;

// A labelled top-level window hosting one web view. Every call may be made from any thread:
// away from the main thread it is carried out there and waited for. A window that was
// destroyed answers every call with an error.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  // The X11 window id.
  virtual Result<std::uint64_t> native_handle() = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  // Asks the window manager for the focus; an error while the window is hidden.
  virtual Result<void> set_focus() = 0;
  // A minimised window still counts as visible.
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  // Whether the window has the keyboard focus.
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<void> set_maximized(bool maximized) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<void> set_decorations(bool decorations) = 0;

  // Outer: with the window manager's frame, once the window is on screen.
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual Result<double> scale_factor() = 0;
  // The monitor the window is mostly on, or the nearest one when it is on none; none while
  // the window has no native window or the display has no monitor.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;

  // The window's background, then its web view's; the web view's is left as it was when the
  // window's cannot be set.
  virtual Result<void> set_background_color(Rgba color) = 0;

  // Limits what shows of the window, and where it takes the pointer, to the union of area
  // (physical pixels from the top-left of its content); an empty area shows nothing and takes
  // no input, none gives the whole window back. Where no compositing manager blends the
  // window, this is what keeps see-through parts off the screen.
  virtual Result<void> set_shape(std::optional<std::vector<PhysicalRect>> area) = 0;

  // Listeners are called on the main thread, in the order they were added, for the life of the
  // window.
  virtual Result<void> add_event_listener(WindowEventListener listener) = 0;
};

}  // namespace kestrin::shell
