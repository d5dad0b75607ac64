// The tray on a desktop whose tray is an XEmbed system tray: the test owns the screen's
// _NET_SYSTEM_TRAY selection as the tray manager does, takes the icon in when it asks to dock,
// gives it slots of several sizes and reads back what it drew, and clicks it through XTest.
// Also the switch to the StatusNotifierItem and back as a StatusNotifierWatcher comes and goes,
// and the real program's starts under Debian's trayer.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fake_shell.h"
#include "../temp_folder.h"
#include "app/tray.h"
#include "app/visibility.h"
#include "context/window_icon.h"
#include "fixture.h"
#include "program_start.h"
#include "shell/gtk/app.h"
#include "updater/upd.h"

// Last: Xlib's macros (None, Status...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kestrin::shell::testing {
namespace {

using kestrin::testing::FakeAppWithMainWindow;
using kestrin::testing::Started;
using kestrin::testing::wait_for;

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr long kXembedMapped = 1;

// A property of 32-bit items, none when the window has no such property (or is gone).
std::optional<std::vector<long>> long_property(::Display* display, ::Window window, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<long>> values;
  if (XGetWindowProperty(display, window, name, 0, 16, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const long*>(data);
    values.emplace(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

// What the icon drew into its slot, read back from the X server: the box of the pixels it
// covered, and the thickness of the test image's frame on each side of it.
struct SlotPicture {
  bool any = false;
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom are past the box
  int frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;
  bool centre_is_inside = false;

  // The image is square: it fills the slot's shorter side, centred, with all of its frame.
  bool whole_and_centred(int width, int height) const {
    const int box_width = right - left, box_height = bottom - top;
    const int side = std::min(width, height);
    const int frames[] = {frame_left, frame_top, frame_right, frame_bottom};
    const auto [thinnest, thickest] = std::minmax_element(std::begin(frames), std::end(frames));
    return any && std::min(box_width, box_height) == side &&
           std::abs(box_width - box_height) <= 1 && std::abs(left - (width - right)) <= 1 &&
           std::abs(top - (height - bottom)) <= 1 && *thinnest >= 1 && *thickest - *thinnest <= 1 &&
           centre_is_inside;
  }

  std::string text() const {
    std::ostringstream out;
    if (!any) return "nothing drawn";
    out << "box " << left << "," << top << " to " << right << "," << bottom << "; frame left "
        << frame_left << " top " << frame_top << " right " << frame_right << " bottom "
        << frame_bottom << (centre_is_inside ? "" : "; centre not the image's inside");
    return out.str();
  }
};

// The image for the fit: opaque, a red frame an eighth of its side thick around green.
RgbaImage framed_image(std::uint32_t size) {
  RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
  const std::uint32_t frame = size / 8;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const bool on_frame = x < frame || y < frame || x >= size - frame || y >= size - frame;
      std::uint8_t* pixel = &image.rgba[(std::size_t{y} * size + x) * 4];
      pixel[0] = on_frame ? 255 : 0;
      pixel[1] = on_frame ? 0 : 255;
      pixel[2] = 0;
      pixel[3] = 255;
    }
  }
  return image;
}

// The desktop's XEmbed tray manager: one docking place on screen at (kLeft, kTop), over a
// black background. A manager with an alpha visual offers it to the icons. As a tray does, it
// decides its icon's size: the icon's own requests to resize are answered with the slot's.
class FakeTrayManager {
 public:
  static constexpr int kLeft = 200, kTop = 200, kSize = 48;

  explicit FakeTrayManager(bool offers_alpha_visual = false) : display_(XOpenDisplay(nullptr)) {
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
    XVisualInfo alpha{};
    if (offers_alpha_visual) {
      if (!XMatchVisualInfo(display_, screen, 32, TrueColor, &alpha)) return;
      const long visual = long(alpha.visualid);
      XChangeProperty(display_, window_, atom("_NET_SYSTEM_TRAY_VISUAL"), XA_VISUALID, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&visual), 1);
    }
    XSelectInput(display_, window_, SubstructureRedirectMask);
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

  bool ok() const { return display_ != nullptr && window_ != 0; }

  // Handles what arrived: a dock request is taken in as a tray does it.
  void pump() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
          event.xclient.data.l[1] == kRequestDock) {
        ++dock_requests_;
        dock(::Window(event.xclient.data.l[2]));
      } else if (event.type == ConfigureRequest && event.xconfigurerequest.window == docked_) {
        tell_slot();
      }
    }
  }

  ::Window docked() const { return docked_; }
  int dock_requests() const { return dock_requests_; }

  // Whether the docked icon asks to be shown (its _XEMBED_INFO "mapped" flag).
  bool icon_wants_showing() {
    const auto info = long_property(display_, docked_, xembed_info_);
    return info && info->size() == 2 && ((*info)[1] & kXembedMapped) != 0;
  }

  int docked_depth() {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, docked_, &attributes) ? attributes.depth : 0;
  }

  // Gives the docked icon a slot of that size, as a tray does when it lays its icons out.
  void resize_docked(int width, int height) {
    slot_width_ = width, slot_height_ = height;
    XResizeWindow(display_, docked_, unsigned(width), unsigned(height));
    XSync(display_, False);
  }

  SlotPicture picture(int width, int height) {
    SlotPicture seen;
    XImage* image =
        XGetImage(display_, docked_, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return seen;
    // Red and green as 0..255, whatever the masks of the window's visual.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
      const int shift = __builtin_ctzl(mask);
      return int(((pixel & mask) >> shift) * 255 / (mask >> shift));
    };
    const auto drawn = [&](int x, int y) {
      const unsigned long pixel = XGetPixel(image, x, y);
      return channel(pixel, image->red_mask) + channel(pixel, image->green_mask) > 64;
    };
    const auto red = [&](int x, int y) {
      const unsigned long pixel = XGetPixel(image, x, y);
      return channel(pixel, image->red_mask) > 127 && channel(pixel, image->green_mask) < 128;
    };
    seen.left = width, seen.top = height;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (!drawn(x, y)) continue;
        seen.any = true;
        seen.left = std::min(seen.left, x);
        seen.top = std::min(seen.top, y);
        seen.right = std::max(seen.right, x + 1);
        seen.bottom = std::max(seen.bottom, y + 1);
      }
    }
    if (seen.any) {
      const int middle_x = (seen.left + seen.right) / 2, middle_y = (seen.top + seen.bottom) / 2;
      const auto run = [&](int x, int y, int step_x, int step_y) {
        int length = 0;
        while (x >= 0 && y >= 0 && x < width && y < height && red(x, y)) {
          ++length, x += step_x, y += step_y;
        }
        return length;
      };
      seen.frame_left = run(seen.left, middle_y, 1, 0);
      seen.frame_right = run(seen.right - 1, middle_y, -1, 0);
      seen.frame_top = run(middle_x, seen.top, 0, 1);
      seen.frame_bottom = run(middle_x, seen.bottom - 1, 0, -1);
      seen.centre_is_inside = drawn(middle_x, middle_y) && !red(middle_x, middle_y);
    }
    XDestroyImage(image);
    return seen;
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

  // A resize the icon asked for is refused: it hears of the slot's size, as XEmbed says.
  void tell_slot() {
    XEvent configure{};
    configure.xconfigure.type = ConfigureNotify;
    configure.xconfigure.event = docked_;
    configure.xconfigure.window = docked_;
    configure.xconfigure.width = slot_width_;
    configure.xconfigure.height = slot_height_;
    XSendEvent(display_, docked_, False, StructureNotifyMask, &configure);
    XFlush(display_);
  }

  void dock(::Window icon) {
    docked_ = icon;
    XAddToSaveSet(display_, icon);
    XReparentWindow(display_, icon, window_, 0, 0);
    slot_width_ = slot_height_ = kSize;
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
  int slot_width_ = kSize, slot_height_ = kSize;
  int dock_requests_ = 0;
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
    auto icon = tray_image();
    ASSERT_TRUE(icon) << icon.error();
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

  virtual Result<RgbaImage> tray_image() {
    return context::load_icon_at_size(context::embedded_icon_images(), 32);
  }

  void create() {
    ASSERT_TRUE(create_tray(*app_, tray_actions([this] { ++updates_; })));
  }

  // Runs the loop, the tray manager answering, until done() holds.
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return run_until(
        [&] {
          if (manager_) manager_->pump();
          return done();
        },
        timeout);
  }

  void start_manager(bool offers_alpha_visual = false) {
    manager_ = std::make_unique<FakeTrayManager>(offers_alpha_visual);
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

class XembedTrayFitTest : public XembedTrayTest {
 protected:
  Result<RgbaImage> tray_image() override { return framed_image(32); }
};

// Whatever slot the tray gives, square or not, smaller or larger than the image, the icon
// shows all of its image, as large as fits and centred: over the tray's own background, and
// drawn clear around it where the tray offers a visual with alpha. A tray that replaces
// another gets the icon docked again.
TEST_F(XembedTrayFitTest, TheImageFitsWholeAndCentredInEverySlot) {
  create();
  for (const bool alpha : {false, true}) {
    manager_.reset();
    start_manager(alpha);
    ASSERT_TRUE(wait_for([&] { return manager_->docked() != 0 && manager_->icon_wants_showing(); }))
        << "the icon never docked";
    EXPECT_EQ(manager_->docked_depth(), alpha ? 32 : 24);
    const std::pair<int, int> slots[] = {{16, 16}, {22, 22}, {24, 24}, {32, 30},
                                         {30, 32}, {48, 48}, {48, 40}, {40, 48}};
    for (const auto& slot : slots) {
      const int width = slot.first, height = slot.second;
      manager_->resize_docked(width, height);
      SlotPicture seen;
      const bool fits = wait_for(
          [&] {
            seen = manager_->picture(width, height);
            return seen.whole_and_centred(width, height);
          },
          std::chrono::seconds(3));
      EXPECT_TRUE(fits) << (alpha ? "alpha visual, " : "") << width << "x" << height
                        << " slot: " << seen.text();
    }
  }
}

// The test's own view of the X display, where windows of ended processes may vanish while
// being looked at.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {
    previous_handler_ = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  bool ok() const { return display_ != nullptr; }

  bool has_tray_manager() {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != None;
  }

  // Whether the process has an XEmbed icon that a tray took in and shows.
  bool docked_icon_shown(pid_t pid) { return find_docked(DefaultRootWindow(display_), pid); }

 private:
  bool find_docked(::Window window, pid_t pid) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
    bool found = false;
    if (parent != root && parent != 0) {
      const auto owner = long_property(display_, window, XInternAtom(display_, "_NET_WM_PID", 0));
      XWindowAttributes attributes{};
      found = owner && owner->size() == 1 && (*owner)[0] == pid &&
              long_property(display_, window, XInternAtom(display_, "_XEMBED_INFO", 0)) &&
              XGetWindowAttributes(display_, window, &attributes) &&
              attributes.map_state == IsViewable;
    }
    for (unsigned i = 0; i < count && !found; ++i) found = find_docked(children[i], pid);
    if (children) XFree(children);
    return found;
  }

  ::Display* display_;
  XErrorHandler previous_handler_ = nullptr;
};

// The real program, started ten times under Debian's trayer (an XEmbed tray and nothing else:
// no StatusNotifierWatcher on the bus), docks its icon every time and prints no critical
// warning of the toolkit.
TEST(XembedTrayerTest, TheProgramDocksWithoutCriticalWarningsInTenStarts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  gchar* found = g_find_program_in_path("trayer");
  ASSERT_TRUE(found) << "trayer is not installed: scripts/install-deps installs it";
  const std::string trayer_path = found;
  g_free(found);
  XView view;
  ASSERT_TRUE(view.ok());
  ASSERT_FALSE(view.has_tray_manager()) << "another tray manager is running";

  test_support::TempFolder home;
  Started tray(trayer_path, {"--edge", "bottom", "--height", "32"}, home.path() / "trayer");
  ASSERT_TRUE(wait_for([&] { return view.has_tray_manager(); }, std::chrono::seconds(10)))
      << "trayer did not start: " << tray.error_output();

  for (int start = 1; start <= 10; ++start) {
    std::string printed;
    bool docked = false;
    {
      // The program's files (settings, desktop entry, icon, caches) go into the test's folder.
      Started program(KESTRIN_PROGRAM, {"--minimized"}, home.path() / "program");
      ASSERT_GT(program.pid(), 0);
      docked = wait_for([&] { return view.docked_icon_shown(program.pid()); });
      // The toolkit's warnings came as the tray mapped the icon, or soon after.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      printed = program.error_output();
    }
    EXPECT_TRUE(docked) << "start " << start << ": the icon never showed in trayer\n" << printed;
    EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << "start " << start << ":\n" << printed;
  }
}

}  // namespace
}  // namespace kestrin::shell::testing
