#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin::shell {

struct Notification {
  std::string title;
  std::string body;
};

class Notifications;

// Builds one system notification: notifications.builder().title("Kestrin").body(text).show().
class NotificationBuilder {
 public:
  explicit NotificationBuilder(Notifications& facility) : facility_(&facility) {}

  NotificationBuilder& title(std::string_view text);
  NotificationBuilder& body(std::string_view text);
  const Notification& notification() const { return notification_; }
  Result<void> show() const;

 private:
  Notifications* facility_;
  Notification notification_;
};

// The desktop's notifications. Callable from any thread.
class Notifications {
 public:
  virtual ~Notifications() = default;

  NotificationBuilder builder() { return NotificationBuilder(*this); }

  // An error text says what went wrong, such as no notification service running.
  virtual Result<void> show(const Notification& notification) = 0;
  // Whether the desktop holds notifications back now (do not disturb); an error when the
  // notification service does not say.
  virtual Result<bool> do_not_disturb() = 0;
};

// Where the D-Bus notification service is reached.
struct DbusNotificationsOptions {
  std::string app_name;       // shown as the sender, "Kestrin"
  std::string desktop_entry;  // the program's desktop entry without ".desktop", for its icon
  std::string bus_address;    // empty: the session bus
  // The icon's name in the icon theme, for services that show no icon from the desktop entry.
  std::string icon_name = {};
};

// The freedesktop.org notification service on the session bus.
std::unique_ptr<Notifications> make_dbus_notifications(DbusNotificationsOptions options);

// Notification texts are plain text, but a service that offers body markup reads the body as
// markup: this escapes it so that "<b>" or "<a href=...>" in a message shows as written.
std::string escape_notification_markup(std::string_view text);

}  // namespace kestrin::shell
