// Top-level windows of other programs: existence, EWMH state, geometry and owner process.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/windows.h"

namespace kestrin::platform {
namespace {

// X resource ids are 29-bit; anything else names no window.
bool plausible_window(std::int64_t window) { return window > 0 && window <= 0x1FFFFFFF; }

// A property as 32-bit items (longs in Xlib's interface).
std::vector<unsigned long> cardinal_property(Display* display, Window window, const char* name,
                                             Atom type) {
  std::vector<unsigned long> items;
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return items;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type, &format,
                         &count, &remaining, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data) XFree(data);
  return items;
}

std::optional<Rect> client_bounds(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = None;
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return Rect{x, y, x + attributes.width, y + attributes.height};
}

}  // namespace

bool is_window(std::int64_t window) {
  if (!plausible_window(window)) return false;
  bool exists = false;
  x11::with_query_connection([&](x11::Connection& connection) {
    XWindowAttributes attributes;
    exists = XGetWindowAttributes(connection.get(), static_cast<Window>(window), &attributes) != 0;
  });
  return exists;
}

bool is_window_minimised(std::int64_t window) {
  if (!plausible_window(window)) return false;
  bool minimised = false;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", True);
    for (const unsigned long state :
         cardinal_property(display, static_cast<Window>(window), "_NET_WM_STATE", XA_ATOM)) {
      if (hidden != None && state == hidden) minimised = true;
    }
    const Atom wm_state = XInternAtom(display, "WM_STATE", True);
    if (!minimised && wm_state != None) {
      const auto icccm =
          cardinal_property(display, static_cast<Window>(window), "WM_STATE", wm_state);
      if (!icccm.empty() && icccm[0] == IconicState) minimised = true;
    }
  });
  return minimised;
}

std::optional<Rect> window_frame_bounds(std::int64_t window) {
  if (!plausible_window(window)) return std::nullopt;
  std::optional<Rect> bounds;
  x11::with_query_connection([&](x11::Connection& connection) {
    bounds = client_bounds(connection.get(), static_cast<Window>(window));
  });
  return bounds;
}

std::optional<Rect> window_rect(std::int64_t window) {
  if (!plausible_window(window)) return std::nullopt;
  std::optional<Rect> rect;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    rect = client_bounds(display, static_cast<Window>(window));
    if (!rect) return;
    // left, right, top, bottom decoration widths, as the window manager gives them.
    const auto extents =
        cardinal_property(display, static_cast<Window>(window), "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() == 4) {
      rect->left -= static_cast<std::int32_t>(extents[0]);
      rect->right += static_cast<std::int32_t>(extents[1]);
      rect->top -= static_cast<std::int32_t>(extents[2]);
      rect->bottom += static_cast<std::int32_t>(extents[3]);
    }
  });
  return rect;
}

std::optional<std::uint32_t> window_process_id(std::int64_t window) {
  if (!plausible_window(window)) return std::nullopt;
  std::optional<std::uint32_t> pid;
  x11::with_query_connection([&](x11::Connection& connection) {
    const auto values = cardinal_property(connection.get(), static_cast<Window>(window),
                                          "_NET_WM_PID", XA_CARDINAL);
    if (!values.empty() && values[0] != 0) pid = static_cast<std::uint32_t>(values[0]);
  });
  return pid;
}

}  // namespace kestrin::platform
