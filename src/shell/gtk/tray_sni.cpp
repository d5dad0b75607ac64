// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over the
// com.canonical.dbusmenu interface. The item registers with the desktop's
// StatusNotifierWatcher, and again whenever a watcher (re)appears.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "shell/app.h"
#include "shell/gtk/app.h"
#include "shell/gtk/dbus_text.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/tray_sni.h"
#include "shell/tray.h"

namespace kestrin::shell::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"(<node>
<interface name='org.kde.StatusNotifierItem'>
 <property name='Category' type='s' access='read'/>
 <property name='Id' type='s' access='read'/>
 <property name='Title' type='s' access='read'/>
 <property name='Status' type='s' access='read'/>
 <property name='WindowId' type='i' access='read'/>
 <property name='IconName' type='s' access='read'/>
 <property name='IconPixmap' type='a(iiay)' access='read'/>
 <property name='OverlayIconName' type='s' access='read'/>
 <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
 <property name='AttentionIconName' type='s' access='read'/>
 <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
 <property name='AttentionMovieName' type='s' access='read'/>
 <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
 <property name='ItemIsMenu' type='b' access='read'/>
 <property name='Menu' type='o' access='read'/>
 <property name='IconThemePath' type='s' access='read'/>
 <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
 <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
 <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
 <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
 <signal name='NewTitle'/>
 <signal name='NewIcon'/>
 <signal name='NewAttentionIcon'/>
 <signal name='NewOverlayIcon'/>
 <signal name='NewToolTip'/>
 <signal name='NewStatus'><arg type='s'/></signal>
</interface>
<interface name='com.canonical.dbusmenu'>
 <property name='Version' type='u' access='read'/>
 <property name='TextDirection' type='s' access='read'/>
 <property name='Status' type='s' access='read'/>
 <property name='IconThemePath' type='as' access='read'/>
 <method name='GetLayout'>
  <arg type='i' name='parentId' direction='in'/>
  <arg type='i' name='recursionDepth' direction='in'/>
  <arg type='as' name='propertyNames' direction='in'/>
  <arg type='u' name='revision' direction='out'/>
  <arg type='(ia{sv}av)' name='layout' direction='out'/>
 </method>
 <method name='GetGroupProperties'>
  <arg type='ai' name='ids' direction='in'/>
  <arg type='as' name='propertyNames' direction='in'/>
  <arg type='a(ia{sv})' name='properties' direction='out'/>
 </method>
 <method name='GetProperty'>
  <arg type='i' name='id' direction='in'/>
  <arg type='s' name='name' direction='in'/>
  <arg type='v' name='value' direction='out'/>
 </method>
 <method name='Event'>
  <arg type='i' name='id' direction='in'/>
  <arg type='s' name='eventId' direction='in'/>
  <arg type='v' name='data' direction='in'/>
  <arg type='u' name='timestamp' direction='in'/>
 </method>
 <method name='EventGroup'>
  <arg type='a(isvu)' name='events' direction='in'/>
  <arg type='ai' name='idErrors' direction='out'/>
 </method>
 <method name='AboutToShow'>
  <arg type='i' name='id' direction='in'/>
  <arg type='b' name='needUpdate' direction='out'/>
 </method>
 <method name='AboutToShowGroup'>
  <arg type='ai' name='ids' direction='in'/>
  <arg type='ai' name='updatesNeeded' direction='out'/>
  <arg type='ai' name='idErrors' direction='out'/>
 </method>
 <signal name='ItemsPropertiesUpdated'>
  <arg type='a(ia{sv})' name='updatedProps'/>
  <arg type='a(ias)' name='removedProps'/>
 </signal>
 <signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/></signal>
 <signal name='ItemActivationRequested'><arg type='i' name='id'/><arg type='u' name='timestamp'/></signal>
</interface>
</node>)";

// A menu label: '_' marks a mnemonic in dbusmenu, so a plain one is doubled.
std::string menu_label(std::string_view text) {
  std::string label;
  for (char c : utf8_lossy(text)) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = [] {
    GError* error = nullptr;
    GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!parsed) fatal(dbus_error_text("tray: interface description", error));
    return parsed;
  }();
  return info;
}

std::atomic<unsigned> tray_count{0};

class SniTray;

// What the bus callbacks hold: the tray is cleared before it goes, so a late callback finds
// nothing instead of a dangling pointer.
struct Link {
  SniTray* tray = nullptr;
};

class SniTray final : public MenuTray, public std::enable_shared_from_this<SniTray> {
 public:
  SniTray(GtkApp& app, TrayIconOptions options, std::function<void(bool)> on_watcher)
      : app_(app), options_(std::move(options)), on_watcher_(std::move(on_watcher)) {}

  ~SniTray() override {
    link_->tray = nullptr;
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (connection_) {
      if (item_registration_)
        g_dbus_connection_unregister_object(connection_.get(), item_registration_);
      if (menu_registration_)
        g_dbus_connection_unregister_object(connection_.get(), menu_registration_);
      g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    }
  }

  const std::string& id() const override { return options_.id; }

  Result<void> start() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address)
      return make_error(dbus_error_text("tray: find the session bus", GErrorPtr(error).get()));
    // A connection of its own: the item's objects and name go with it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection)
      return make_error(
          dbus_error_text("tray: connect to the session bus", GErrorPtr(error).get()));
    connection_.reset(connection);
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    bus_name_ = own_name();

    static const GDBusInterfaceVTable vtable = {
        &SniTray::on_method_call, &SniTray::on_get_property, nullptr, {}};
    item_registration_ = g_dbus_connection_register_object(
        connection, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
        &vtable, new std::shared_ptr<Link>(link_), &SniTray::release_link, &error);
    if (!item_registration_)
      return make_error(dbus_error_text("tray: export the item", GErrorPtr(error).get()));
    menu_registration_ = g_dbus_connection_register_object(
        connection, kMenuPath, g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
        &vtable, new std::shared_ptr<Link>(link_), &SniTray::release_link, &error);
    if (!menu_registration_)
      return make_error(dbus_error_text("tray: export the menu", GErrorPtr(error).get()));

    watch_id_ = g_bus_watch_name_on_connection(
        connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished,
        new std::shared_ptr<Link>(link_), &SniTray::release_link);
    return {};
  }

  void item_changed(std::size_t index) override {
    ++revision_;
    const gint32 id = gint32(index + 1);
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&updated, "(i@a{sv})", id, entry_properties(id, {"label"}));
    g_dbus_connection_emit_signal(
        connection_.get(), nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
        g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                      g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
        nullptr);
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface,
                                  "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
  }

 private:
  // A well-known name as the item protocol suggests; the unique name when it cannot be had.
  std::string own_name() {
    const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                               std::to_string(++tray_count);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", wanted.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 outcome = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
    if (outcome == 1) return wanted;
    const char* unique = g_dbus_connection_get_unique_name(connection_.get());
    return unique ? unique : wanted;
  }

  static void release_link(gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); }
  static SniTray* tray_of(gpointer data) {
    return (*static_cast<std::shared_ptr<Link>*>(data))->tray;
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar* /*name*/,
                                  const gchar* /*owner*/, gpointer data) {
    SniTray* tray = tray_of(data);
    if (!tray) return;
    g_dbus_connection_call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    tray->tell_watcher(true);
  }

  static void on_watcher_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                  gpointer data) {
    if (SniTray* tray = tray_of(data)) tray->tell_watcher(false);
  }

  void tell_watcher(bool present) {
    if (!on_watcher_) return;
    auto keep = shared_from_this();
    app_.loop_state().guarded([&] { on_watcher_(present); });
  }

  GVariant* icon_pixmaps() const {
    const RgbaImage& icon = options_.icon;
    std::string argb(icon.rgba.size(), '\0');
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = static_cast<char>(icon.rgba[i + 3]);
      argb[i + 1] = static_cast<char>(icon.rgba[i]);
      argb[i + 2] = static_cast<char>(icon.rgba[i + 1]);
      argb[i + 3] = static_cast<char>(icon.rgba[i + 2]);
    }
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(
        &pixmaps,
        g_variant_new("(ii@ay)", gint32(icon.width), gint32(icon.height),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
    return g_variant_builder_end(&pixmaps);
  }

  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(utf8_lossy(options_.id).c_str());
    if (name == "Title") return g_variant_new_string(utf8_lossy(options_.title).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return icon_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           utf8_lossy(options_.tooltip).c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(options_.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names, the theme path
  }

  GVariant* menu_property(std::string_view name) const {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* /*path*/,
                                   const gchar* interface, const gchar* name, GError** error,
                                   gpointer data) {
    SniTray* tray = tray_of(data);
    if (!tray) {
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray is gone");
      return nullptr;
    }
    return std::string_view(interface) == kItemInterface ? tray->item_property(name)
                                                         : tray->menu_property(name);
  }

  // Menu ids: 0 is the root, entry i of the menu is i + 1.
  bool known_id(gint32 id) const {
    return id >= 0 && static_cast<std::size_t>(id) <= options_.menu.entries.size();
  }

  static bool wanted(const std::vector<std::string>& names, std::string_view name) {
    if (names.empty()) return true;
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }

  GVariant* entry_properties(gint32 id, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      return g_variant_builder_end(&props);
    }
    const MenuEntry& entry = options_.menu.entries[static_cast<std::size_t>(id - 1)];
    if (const auto* item = std::get_if<std::shared_ptr<TextMenuItem>>(&entry)) {
      if (wanted(names, "label")) {
        g_variant_builder_add(&props, "{sv}", "label",
                              g_variant_new_string(menu_label((*item)->text()).c_str()));
      }
      if (wanted(names, "enabled")) {
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean((*item)->enabled()));
      }
    } else if (wanted(names, "type")) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < options_.menu.entries.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(gint32(i + 1), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  static std::vector<std::string> names_of(GVariant* strv) {
    std::vector<std::string> names;
    gsize count = 0;
    const gchar** list = g_variant_get_strv(strv, &count);
    for (gsize i = 0; i < count; ++i) names.emplace_back(list[i]);
    g_free(list);
    return names;
  }

  // A click on an enabled text item; anything else is no choice.
  std::optional<std::string> clicked_item(gint32 id, std::string_view event) const {
    if (event != "clicked" || id <= 0 || !known_id(id)) return std::nullopt;
    const auto* item = std::get_if<std::shared_ptr<TextMenuItem>>(
        &options_.menu.entries[static_cast<std::size_t>(id - 1)]);
    if (!item || !(*item)->enabled()) return std::nullopt;
    return (*item)->id();
  }

  void deliver_menu_event(std::string item_id) {
    if (!options_.on_menu_event) return;
    app_.loop_state().guarded([&] { options_.on_menu_event(item_id); });
  }

  void deliver_icon_event(TrayIconEvent event) {
    if (!options_.on_icon_event) return;
    app_.loop_state().guarded([&] { options_.on_icon_event(event); });
  }

  void on_item_method(std::string_view method, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host calls Activate for a left click, once the button is released.
    if (method == "Activate") {
      deliver_icon_event({TrayEventKind::kClick, MouseButton::kLeft, MouseButtonState::kUp});
    } else if (method == "SecondaryActivate") {
      deliver_icon_event({TrayEventKind::kClick, MouseButton::kMiddle, MouseButtonState::kUp});
    } else if (method == "ContextMenu") {
      deliver_icon_event({TrayEventKind::kClick, MouseButton::kRight, MouseButtonState::kUp});
    }
  }

  void on_menu_method(std::string_view method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const auto wanted_names = names_of(names);
      g_variant_unref(names);
      if (!known_id(parent)) return unknown_id(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted_names)));
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      const auto wanted_names = names_of(names);
      gsize count = 0;
      const auto* list =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](gint32 id) {
        g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, wanted_names));
      };
      if (count == 0) {
        for (std::size_t i = 0; i <= options_.menu.entries.size(); ++i) add(gint32(i));
      }
      for (gsize i = 0; i < count; ++i) {
        if (known_id(list[i])) add(list[i]);
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      if (!known_id(id)) return unknown_id(invocation, id);
      GVariant* props = entry_properties(id, {name});
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s", name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known_id(id)) return unknown_id(invocation, id);
      const auto chosen = clicked_item(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (chosen) deliver_menu_event(*chosen);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<std::string> chosen;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!known_id(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (auto item = clicked_item(id, event)) {
          chosen.push_back(std::move(*item));
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (auto& item : chosen) deliver_menu_event(std::move(item));
    } else if (method == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", std::string(method).c_str());
    }
  }

  static void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  }

  static void on_method_call(GDBusConnection*, const gchar* /*sender*/, const gchar* /*path*/,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    SniTray* tray = tray_of(data);
    if (!tray) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                            "the tray is gone");
      return;
    }
    // Keeps the tray while a handler runs (a handler may end the program).
    auto keep = tray->shared_from_this();
    if (std::string_view(interface) == kItemInterface) {
      tray->on_item_method(method, invocation);
    } else {
      tray->on_menu_method(method, parameters, invocation);
    }
  }

  GtkApp& app_;
  TrayIconOptions options_;
  std::function<void(bool)> on_watcher_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>(Link{this});
  GObjectPtr<GDBusConnection> connection_;
  std::string bus_name_;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_id_ = 0;
  guint32 revision_ = 1;
};

}  // namespace

Result<std::shared_ptr<MenuTray>> build_sni_tray(GtkApp& app, TrayIconOptions options,
                                                 std::function<void(bool present)> on_watcher) {
  auto tray = std::make_shared<SniTray>(app, std::move(options), std::move(on_watcher));
  if (auto started = tray->start(); !started) return std::move(started).take_error();
  return std::shared_ptr<MenuTray>(std::move(tray));
}

}  // namespace kestrin::shell::gtk
