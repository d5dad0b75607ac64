// The tray on a desktop whose tray is an XEmbed system tray: the test owns the screen's
// _NET_SYSTEM_TRAY selection as the tray manager does, takes the icon in when it asks to dock,
// and clicks it through XTest. Also the switch to the StatusNotifierItem and back as a
// StatusNotifierWatcher comes and goes.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>
#include <vector>

#include "../fake_shell.h"
#include "app/tray.h"
#include "app/visibility.h"
#include "context/window_icon.h"
#include "fixture.h"
#include "shell/gtk/app.h"
#include "updater/upd.h"

// Last: Xlib's macros (None, Status...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrin::shell::testing {
namespace {

using kestrin::testing::FakeAppWithMainWindow;

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr long kXembedMapped = 1;

// The desktop's XEmbed tray manager: one docking place on screen at (kLeft, kTop).
class FakeTrayManager {
 public:
  static constexpr int kLeft = 200, kTop = 200, kSize = 48;

  FakeTrayManager() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    const ::Window root = RootWindow(display_, screen);
    selection_ = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str());
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    xembed_ = atom("_XEMBED");
    xembed_info_ = atom("_XEMBED_INFO");
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    window_ =
        XCreateWindow(display_, root, kLeft, kTop, kSize, kSize, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    // Icons that started before the tray hear of it from this message.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = atom("MANAGER");
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection_);
    manager.xclient.data.l[2] = long(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
  }

  // The docked icon is in the save set: it goes back to the root window, as when a panel quits.
  ~FakeTrayManager() {
    if (display_) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }

  // Handles what arrived: a dock request is taken in as a tray does it.
  void pump() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
          event.xclient.data.l[1] == kRequestDock) {
        dock(::Window(event.xclient.data.l[2]));
      }
    }
  }

  ::Window docked() const { return docked_; }

  // Whether the docked icon asks to be shown (its _XEMBED_INFO "mapped" flag).
  bool icon_wants_showing() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool mapped = false;
    if (XGetWindowProperty(display_, docked_, xembed_info_, 0, 2, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 2) {
      mapped = (reinterpret_cast<long*>(data)[1] & kXembedMapped) != 0;
    }
    if (data) XFree(data);
    return mapped;
  }

  void click(unsigned button) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), kLeft + kSize / 2, kTop + kSize / 2,
                         CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void dock(::Window icon) {
    docked_ = icon;
    XAddToSaveSet(display_, icon);
    XReparentWindow(display_, icon, window_, 0, 0);
    XResizeWindow(display_, icon, kSize, kSize);
    XMapWindow(display_, icon);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed_;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kEmbeddedNotify;
    notify.xclient.data.l[3] = long(window_);
    XSendEvent(display_, icon, False, NoEventMask, &notify);
    XSync(display_, False);
  }

  Display* display_;
  ::Window window_ = 0;
  ::Window docked_ = 0;
  Atom selection_ = None, opcode_ = None, xembed_ = None, xembed_info_ = None;
};

// A StatusNotifierWatcher on a connection of its own; closing the connection takes it away.
class FakeWatcher {
 public:
  FakeWatcher() {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          ++static_cast<FakeWatcher*>(data)->registrations;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 outcome = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
    owned_ = outcome == 1;
  }

  ~FakeWatcher() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  bool ok() const { return owned_; }
  int registrations = 0;

 private:
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

struct MenuRow {
  std::string label;  // empty for a separator
  bool enabled;
  bool operator==(const MenuRow&) const = default;
};

// The tray's menu, found among the toolkit's windows by its "Quit" item.
GtkWidget* find_tray_menu() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window && !found; window = window->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = items; item; item = item->next) {
      const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item->data)
                              ? nullptr
                              : gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
      if (label && std::string(label) == "Quit") found = child;
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return found;
}

std::vector<MenuRow> rows_of(GtkWidget* menu) {
  std::vector<MenuRow> rows;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* item = items; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      rows.push_back({"", gtk_widget_get_sensitive(widget) != FALSE});
    } else {
      rows.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(widget)),
                      gtk_widget_get_sensitive(widget) != FALSE});
    }
  }
  g_list_free(items);
  return rows;
}

GtkMenuItem* item_at(GtkWidget* menu, std::size_t index) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* item = GTK_MENU_ITEM(g_list_nth_data(items, guint(index)));
  g_list_free(items);
  return item;
}

class XembedTrayTest : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    context::AppContext context;
    context.config.product_name = "Kestrin";
    context.config.version = "0.4.1";
    context.config.identifier = "com.kestrin.desktop.xembed-test";
    auto icon = context::load_icon_at_size(context::embedded_icon_images(), 32);
    ASSERT_TRUE(icon);
    context.default_window_icon = std::move(*icon);
    char program[] = "kestrin";
    char* argv[] = {program, nullptr};
    auto built = AppBuilder().args(1, argv).build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->managed().manage(std::make_unique<Upd>());
  }

  void TearDown() override {
    ShellTest::TearDown();
    // The icon's own requests (unmap, destroy) reach the server before its tray goes.
    gdk_display_sync(gdk_display_get_default());
    manager_.reset();
  }

  void create() {
    ASSERT_TRUE(create_tray(*app_, tray_actions([this] { ++updates_; })));
  }

  // Runs the loop, the tray manager answering, until done() holds.
  bool wait_for(const std::function<bool()>& done) {
    return run_until([&] {
      if (manager_) manager_->pump();
      return done();
    });
  }

  void start_manager() {
    manager_ = std::make_unique<FakeTrayManager>();
    ASSERT_TRUE(manager_->ok());
  }

  std::optional<int> exit_requested() { return static_cast<gtk::GtkApp&>(*app_).exit_requested(); }

  std::unique_ptr<FakeTrayManager> manager_;
  // The program's tray actions, with the toggles going to host_'s main window.
  TrayActions tray_actions(std::function<void()> on_update) {
    TrayActions actions = shell_tray_actions(*app_, std::move(on_update));
    actions.toggle_main_window = [this] { kestrin::toggle_main_window(host_); };
    return actions;
  }

  FakeAppWithMainWindow host_;
  int updates_ = 0;
};

TEST_F(XembedTrayTest, WithoutAWatcherTheIconDocksAndAnswersClicks) {
  create();
  // The tray manager starts after the icon, as a panel may.
  run_for(std::chrono::milliseconds(200));
  start_manager();
  ASSERT_TRUE(wait_for([&] { return manager_->docked() != 0; })) << "the icon never docked";
  ASSERT_TRUE(wait_for([&] { return manager_->icon_wants_showing(); }));

  // A left click (press and release on the docked icon) toggles the main window.
  run_for(std::chrono::milliseconds(100));
  manager_->click(1);
  ASSERT_TRUE(wait_for([&] { return *host_.main.visible; })) << "the click did not arrive";
  manager_->click(1);
  ASSERT_TRUE(wait_for([&] { return !*host_.main.visible; }));

  GtkWidget* menu = find_tray_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(rows_of(menu), (std::vector<MenuRow>{{"Kestrin v0.4.1", false},
                                                 {"", true},
                                                 {"Show / hide Kestrin", true},
                                                 {"Check for updates", true},
                                                 {"Quit", true}}));

  // A right click opens it, without toggling the window.
  manager_->click(3);
  ASSERT_TRUE(wait_for([&] { return gtk_widget_get_mapped(menu); })) << "no menu on right click";
  EXPECT_FALSE(*host_.main.visible);
  gtk_menu_popdown(GTK_MENU(menu));

  gtk_menu_item_activate(item_at(menu, 2));
  EXPECT_TRUE(*host_.main.visible);
  gtk_menu_item_activate(item_at(menu, 0));  // the disabled version line does nothing
  EXPECT_TRUE(*host_.main.visible);
  gtk_menu_item_activate(item_at(menu, 3));
  EXPECT_EQ(updates_, 1);

  // The updater renames its item from another thread.
  std::shared_ptr<MenuItem> item = *app_->managed().state<Upd>().tray_item.lock();
  ASSERT_TRUE(item);
  std::thread renamer([item] { (void)item->set_text("Restart to update to v0.5.0"); });
  renamer.join();
  ASSERT_TRUE(wait_for([&] {
    return std::string(gtk_menu_item_get_label(item_at(menu, 3))) == "Restart to update to v0.5.0";
  }));

  ASSERT_FALSE(exit_requested());
  gtk_menu_item_activate(item_at(menu, 4));
  EXPECT_EQ(exit_requested(), 0);
}

TEST_F(XembedTrayTest, TheStatusNotifierItemTakesOverWhileAWatcherIsThere) {
  start_manager();
  auto watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->ok());
  create();
  ASSERT_TRUE(wait_for([&] { return watcher->registrations == 1; }));
  run_for(std::chrono::milliseconds(300));
  manager_->pump();
  EXPECT_EQ(manager_->docked(), 0u) << "the XEmbed icon docked although a watcher is there";

  // The watcher goes: the XEmbed icon docks and shows.
  watcher.reset();
  ASSERT_TRUE(wait_for([&] { return manager_->docked() != 0 && manager_->icon_wants_showing(); }));

  // A watcher comes back: the item registers again and the XEmbed icon hides.
  watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->ok());
  ASSERT_TRUE(wait_for([&] { return watcher->registrations == 1; }));
  ASSERT_TRUE(wait_for([&] { return !manager_->icon_wants_showing(); }));

  watcher.reset();
  ASSERT_TRUE(wait_for([&] { return manager_->icon_wants_showing(); }));
}

}  // namespace
}  // namespace kestrin::shell::testing
