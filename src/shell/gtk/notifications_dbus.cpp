// System notifications through the org.freedesktop.Notifications service on the session bus.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "shell/gtk/dbus_text.h"
#include "shell/notifications.h"

namespace kestrin::shell {
namespace {

using gtk::dbus_error_text;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Long enough for the bus to start a notification service on demand; the callers wait.
constexpr int kCallTimeoutMs = 10000;
constexpr int kQueryTimeoutMs = 2000;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

class DbusNotifications : public Notifications {
 public:
  explicit DbusNotifications(DbusNotificationsOptions options) : options_(std::move(options)) {}

  ~DbusNotifications() override {
    if (!connection_) return;
    if (!options_.bus_address.empty()) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  Result<void> show(const Notification& notification) override {
    auto connection = connect();
    if (!connection) return std::move(connection).take_error();
    // Unknown capabilities count as markup: escaping too much is only cosmetic.
    auto markup = body_is_markup(connection->get());
    const std::string body = markup.value_or(true)
                                 ? escape_notification_markup(utf8_lossy(notification.body))
                                 : utf8_lossy(notification.body);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!options_.desktop_entry.empty()) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(utf8_lossy(options_.desktop_entry).c_str()));
    }
    GVariant* arguments =
        g_variant_new("(susssasa{sv}i)", utf8_lossy(options_.app_name).c_str(), 0u,
                      utf8_lossy(options_.icon_name).c_str(),
                      utf8_lossy(notification.title).c_str(), body.c_str(), nullptr, &hints, -1);
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection->get(), kService, kPath, kInterface, "Notify", arguments, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return make_error(dbus_error_text("show notification", error.get()));
    return {};
  }

  Result<bool> do_not_disturb() override {
    auto connection = connect();
    if (!connection) return std::move(connection).take_error();
    GError* raw_error = nullptr;
    // Asking is no reason to start a service that is not running.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection->get(), kService, kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kInterface, "Inhibited"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return make_error(dbus_error_text("do not disturb", error.get()));
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    VariantPtr value(raw_value);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      return make_error("do not disturb: the notification service answered with a " +
                        std::string(g_variant_get_type_string(value.get())) + ", not a boolean");
    }
    return g_variant_get_boolean(value.get()) != FALSE;
  }

 private:
  // The connection is made on first use and made again after it was lost. The caller holds a
  // reference of its own, so a reconnect on another thread cannot pull it away.
  Result<ConnectionPtr> connect() {
    std::lock_guard lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (connection_) return ConnectionPtr(G_DBUS_CONNECTION(g_object_ref(connection_)));
    GError* raw_error = nullptr;
    if (options_.bus_address.empty()) {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    } else {
      connection_ = g_dbus_connection_new_for_address_sync(
          options_.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw_error);
    }
    ErrorPtr error(raw_error);
    if (!connection_) {
      return make_error(
          dbus_error_text("notification service: connect to the session bus", error.get()));
    }
    return ConnectionPtr(G_DBUS_CONNECTION(g_object_ref(connection_)));
  }

  // Whether the service reads the body as markup; asked each time, since the service that
  // runs may change while the program runs.
  Result<bool> body_is_markup(GDBusConnection* connection) {
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return make_error(dbus_error_text("notification capabilities", error.get()));
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply.get(), "(as)", &capabilities);
    bool markup = false;
    const char* capability = nullptr;
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
      if (std::string_view(capability) == "body-markup") markup = true;
    }
    g_variant_iter_free(capabilities);
    return markup;
  }

  const DbusNotificationsOptions options_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<Notifications> make_dbus_notifications(DbusNotificationsOptions options) {
  return std::make_unique<DbusNotifications>(std::move(options));
}

}  // namespace kestrin::shell
