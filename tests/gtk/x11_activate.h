#pragma once

// The window in front and bringing one there, on the X11 side. Include after every other
// header: Xlib defines short macro names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>

namespace kestrin::shell::testing {

// The window manager's _NET_ACTIVE_WINDOW; 0 when there is none.
inline ::Window active_window(Display* display) {
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  ::Window window = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &remaining, &data) == Success &&
      data && format == 32 && count == 1) {
    window = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return window;
}

// Asks the window manager to bring window to the front, as a pager would; false when it is not
// there within five seconds.
inline bool activate_window(Display* display, ::Window window) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    for (int i = 0; i < 10; ++i) {
      if (active_window(display) == window) return true;
      usleep(10000);
    }
  }
  return false;
}

}  // namespace kestrin::shell::testing
