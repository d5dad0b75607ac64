#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <mutex>

namespace kestrin::platform::x11 {

// A connection of the capture code's own to the X server. Errors on it are counted instead
// of ending the process (Xlib's default): requests on windows that vanish meanwhile are
// normal here.
class Connection {
 public:
  Connection();  // opens $DISPLAY; check valid()
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  // Errors the server reported on this connection so far (call XSync first to be sure).
  unsigned long errors() const;

 private:
  Display* display_ = nullptr;
};

// Runs body with the process's query connection (monitors, window properties), one caller at
// a time; false when no X display can be reached.
bool with_query_connection(const std::function<void(Connection&)>& body);

}  // namespace kestrin::platform::x11
