/*
 * Acts as a separate X client, so that a test sees and drives the desktop from outside the program
 * under test. Windows, property reads, screenshots and synthetic input share one connection,
 * opened on construction. Windows made here are remembered and destroyed before it closes. Check
 * ok() first, as the other calls use the display unchecked.
 */
#pragma once

// X11 helpers for the popups tests: geometry and state of windows, the active window, XTest
// pointer and keys. Included after every other header (Xlib defines short macro names).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "x11_activate.h"

namespace kestrin::shell::testing {

class XSide {
 public:
  XSide() : display_(XOpenDisplay(nullptr)) {
    if (display_) root_ = DefaultRootWindow(display_);
  }
  ~XSide() {
    if (!display_) return;
    for (::Window window : created_) XDestroyWindow(display_, window);
    XCloseDisplay(display_);
  }
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() { return display_; }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A plain top-level window of "another program".
  ::Window create_window(int x, int y, int width, int height, unsigned long colour = 0x808080) {
    ::Window window = XCreateSimpleWindow(display_, root_, x, y, width, height, 0, 0, colour);
    XStoreName(display_, window, "another program");
    XMapWindow(display_, window);
    // A round trip: the server has the requests by now, but a window manager may map the window
    // later, so callers wait for the state they need.
    XSync(display_, False);
    created_.push_back(window);
    return window;
  }

  // A dock along the bottom edge that reserves `height` pixels of the screen.
  ::Window create_bottom_panel(int height) {
    const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
    const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
    ::Window panel = XCreateSimpleWindow(display_, root_, 0, screen_height - height, screen_width,
                                         height, 0, 0, 0x303030);
    Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(display_, panel, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    // Left, right, top, bottom, then a start and end for each edge in that order. A 40 pixel panel
    // on a 1920 wide screen sets index 3 to 40 and the last pair to 0 and 1919. Xlib takes 32-bit
    // format data as longs, whatever their size.
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
    XChangeProperty(display_, panel, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(display_, panel, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    // Mapped last, so that the type and struts are in place when the window manager first handles
    // the window.
    XMapWindow(display_, panel);
    XSync(display_, False);
    created_.push_back(panel);
    return panel;
  }

  // The screen's pixels in a rectangle of the root window, 0xRRGGBB each, row by row; empty
  // when the server refuses.
  std::vector<std::uint32_t> screenshot(int x, int y, int width, int height) {
    std::vector<std::uint32_t> pixels;
    // Reading the root window gives what is on screen, other windows included; the rectangle has
    // to lie within the screen.
    XImage* image = XGetImage(display_, root_, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        // Keeps the low 24 bits: 0xff121826 becomes 0x121826.
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
      }
    }
    XDestroyImage(image);
    return pixels;
  }

  void destroy(::Window window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
    // Keeps the destructor from destroying the window a second time.
    std::erase(created_, window);
  }

  // At most 64 values; empty when the property is missing, has another type or is not in 32-bit
  // format.
  std::vector<long> cardinals(::Window window, const char* property, Atom type) {
    Atom actual;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display_, window, atom(property), 0, 64, False, type, &actual, &format,
                           &count, &remaining, &data) == Success &&
        data && format == 32) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }

  // x, y, width, height of the first desktop's work area.
  std::vector<long> work_area() {
    auto area = cardinals(root_, "_NET_WORKAREA", XA_CARDINAL);
    // Four values per desktop: with two desktops eight arrive and the first four stay.
    if (area.size() > 4) area.resize(4);
    return area;
  }

  ::Window active_window() { return kestrin::shell::testing::active_window(display_); }
  bool activate(::Window window) { return activate_window(display_, window); }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
  };
  Geometry geometry(::Window window) {
    Geometry out;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return out;
    ::Window child;
    // The attributes' own position is relative to the parent, which may be a window manager's
    // frame, so the origin is translated to root coordinates.
    XTranslateCoordinates(display_, window, root_, 0, 0, &out.x, &out.y, &child);
    out.width = attributes.width;
    out.height = attributes.height;
    out.viewable = attributes.map_state == IsViewable;
    return out;
  }

  bool accepts_input(::Window window) {
    XWMHints* hints = XGetWMHints(display_, window);
    // Missing hints or an unset input flag count as accepting; just an explicit refusal gives
    // false.
    bool input = !hints || !(hints->flags & InputHint) || hints->input;
    if (hints) XFree(hints);
    return input;
  }

  std::vector<std::string> atom_names(::Window window, const char* property) {
    std::vector<std::string> names;
    for (long value : cardinals(window, property, XA_ATOM)) {
      char* name = XGetAtomName(display_, static_cast<Atom>(value));
      if (name) names.emplace_back(name);
      if (name) XFree(name);
    }
    return names;
  }

  void move_pointer(int x, int y) {
    // Screen -1 means the one the pointer is on. The flush does not wait for any effect, so
    // callers allow time before checking.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  // Button 1 goes down and up wherever the pointer is, so move_pointer comes first.
  void click() {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }
  void key(KeySym symbol) {
    // No modifier is held, so a capital letter's symbol types the small one.
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::vector<::Window> created_;
};

}  // namespace kestrin::shell::testing
