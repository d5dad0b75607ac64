#include "desktop_side.h"

namespace kestrin::shell::testing {
namespace {

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
    "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "</interface></node>";

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "</interface></node>";

}  // namespace

GDBusConnection* connect_to_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

NotificationServer::NotificationServer() {
  thread_ = std::thread([this] { serve(); });
}

NotificationServer::~NotificationServer() {
  while (!loop_ready_.load()) std::this_thread::yield();
  g_main_loop_quit(loop_);
  thread_.join();
}

std::vector<NotificationServer::Shown> NotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void NotificationServer::serve() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = connect_to_session_bus();
  guint object = 0;
  guint owner = 0;
  if (connection) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    object =
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner = g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationServer*>(self)->named_ = true;
        },
        nullptr, this, nullptr);
  }
  loop_ready_ = true;
  g_main_loop_run(loop_);
  if (owner) g_bus_unown_name(owner);
  if (object) g_dbus_connection_unregister_object(connection, object);
  if (connection) {
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void NotificationServer::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotificationServer*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "Notify") {
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    std::lock_guard lock(self->mutex_);
    self->shown_.push_back({icon, summary, body});
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "test", "kestrin", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

TrayWatcher::TrayWatcher(RunUntil run_until) : run_until_(std::move(run_until)) {
  connection_ = connect_to_session_bus();
  if (!connection_) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        auto* self = static_cast<TrayWatcher*>(data);
        self->item_service_ = service;
        self->item_sender_ = sender;
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  const guint registered = g_dbus_connection_register_object(
      connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  if (registered == 0) return;
  GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
  if (!owned) return;
  g_variant_unref(owned);
  owned_ = true;
  g_dbus_connection_signal_subscribe(
      connection_, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { ++static_cast<TrayWatcher*>(data)->property_signals_; },
      this, nullptr);
}

TrayWatcher::~TrayWatcher() {
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

GVariant* TrayWatcher::call(const char* destination, const char* path, const char* interface,
                            const char* method, GVariant* parameters) {
  struct Outcome {
    GVariant* reply = nullptr;
    bool done = false;
  };
  auto* outcome = new Outcome;
  g_dbus_connection_call(
      connection_, destination, path, interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        outcome->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        outcome->done = true;
      },
      outcome);
  // An unanswered call's outcome stays for its late answer.
  if (!run_until_([&] { return outcome->done; })) return nullptr;
  GVariant* reply = outcome->reply;
  delete outcome;
  return reply;
}

GVariant* TrayWatcher::item_property(const char* name) {
  GVariant* reply =
      call(item_service_.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::vector<TrayWatcher::MenuRow> TrayWatcher::menu_rows() {
  std::vector<MenuRow> rows;
  GVariant* reply = call(item_service_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return rows;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    MenuRow row{id, "standard", "", true};
    const gchar* text = nullptr;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "type", "&s", &text)) row.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return rows;
}

gint32 TrayWatcher::item_id(const std::string& label) {
  for (const MenuRow& row : menu_rows()) {
    if (row.label == label) return row.id;
  }
  return -1;
}

bool TrayWatcher::click_item(gint32 id) {
  GVariant* reply = call(item_service_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool TrayWatcher::activate() {
  GVariant* reply = call(item_service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                         "Activate", g_variant_new("(ii)", 0, 0));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace kestrin::shell::testing
