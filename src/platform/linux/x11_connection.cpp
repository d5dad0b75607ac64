#include "platform/linux/x11_connection.h"

#include <map>
#include <memory>

namespace kestrin::platform::x11 {
namespace {

// Recursive: an error can arrive while a connection is closed under it. Both live to the end
// of the process, since connections kept in statics close during exit.
std::recursive_mutex& registry_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
std::map<Display*, unsigned long>& error_counts() {
  static auto* counts = new std::map<Display*, unsigned long>;
  return *counts;
}
XErrorHandler previous_handler = nullptr;

int count_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex());
    auto it = error_counts().find(display);
    if (it != error_counts().end()) {
      ++it->second;
      return 0;
    }
  }
  // Another part of the program's connection (the toolkit's): its own handler decides.
  return previous_handler ? previous_handler(display, event) : 0;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler before = XSetErrorHandler(count_error);
    previous_handler = before == count_error ? nullptr : before;
  });
}

}  // namespace

Connection::Connection() {
  install_handler_once();
  display_ = XOpenDisplay(nullptr);
  if (display_) {
    std::lock_guard lock(registry_mutex());
    error_counts()[display_] = 0;
  }
}

Connection::~Connection() {
  if (!display_) return;
  // Under the lock, so that a new connection at the same address is not unregistered.
  std::lock_guard lock(registry_mutex());
  XCloseDisplay(display_);
  error_counts().erase(display_);
}

unsigned long Connection::errors() const {
  std::lock_guard lock(registry_mutex());
  auto it = error_counts().find(display_);
  return it == error_counts().end() ? 0 : it->second;
}

bool with_query_connection(const std::function<void(Connection&)>& body) {
  static std::mutex mutex;
  static std::unique_ptr<Connection> connection;
  std::lock_guard lock(mutex);
  if (!connection || !connection->valid()) connection = std::make_unique<Connection>();
  if (!connection->valid()) {
    connection.reset();
    return false;
  }
  body(*connection);
  return true;
}

}  // namespace kestrin::platform::x11
