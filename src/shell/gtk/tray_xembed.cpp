// The tray icon in an XEmbed system tray: a GtkPlug of the program's own, docked through the
// system tray protocol, that draws the icon fitted whole into the slot the tray gives it. Its
// menu is the same as the StatusNotifierItem's: a GtkMenu built from the shell's menu model.
//
// GtkStatusIcon is not used: it rounds the slot up to a stock icon size (a 30 px slot gets a
// 32 px image, which loses rows), and naming it unrealizes and realizes its window again, which
// leaves the toolkit's count of pending configure requests to the old X window and thaws the
// new one once too often (Gdk-CRITICAL in gdk_window_thaw_toplevel_updates). This icon's plug
// is never realized twice: a new tray gets a new plug.
#include "shell/gtk/tray_xembed.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "shell/gtk/app.h"
#include "shell/gtk/gobject_ptr.h"

namespace kestrin::shell::gtk {
namespace {

constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                int(image.height), int(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

MouseButton button_of(guint button) {
  switch (button) {
    case 2:
      return MouseButton::kMiddle;
    case 3:
      return MouseButton::kRight;
    default:
      return MouseButton::kLeft;
  }
}

// Draws the image as large as fits in width × height, keeping its aspect, centred.
void draw_fitted(cairo_t* cr, GdkPixbuf* image, int width, int height) {
  const double image_width = gdk_pixbuf_get_width(image);
  const double image_height = gdk_pixbuf_get_height(image);
  const double scale = std::min(width / image_width, height / image_height);
  const long drawn_width = std::min<long>(width, std::lround(image_width * scale));
  const long drawn_height = std::min<long>(height, std::lround(image_height * scale));
  if (drawn_width < 1 || drawn_height < 1) return;
  cairo_save(cr);
  // Whole pixels at the edges, so that an image drawn at its own size stays sharp.
  cairo_translate(cr, double((width - drawn_width) / 2), double((height - drawn_height) / 2));
  cairo_scale(cr, double(drawn_width) / image_width, double(drawn_height) / image_height);
  gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, image_width, image_height);
  cairo_fill(cr);
  cairo_restore(cr);
}

class GtkXembedTray final : public XembedTray {
 public:
  GtkXembedTray(GtkApp& app, TrayIconOptions options)
      : app_(app), options_(std::move(options)), image_(pixbuf_of(options_.icon)) {
    build_menu();
    display_ = gdk_display_get_default();
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display_);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay_));
    selection_ = gdk_x11_get_xatom_by_name_for_display(display_, selection.c_str());
    manager_message_ = gdk_x11_get_xatom_by_name_for_display(display_, "MANAGER");
    opcode_ = gdk_x11_get_xatom_by_name_for_display(display_, "_NET_SYSTEM_TRAY_OPCODE");
    visual_property_ = gdk_x11_get_xatom_by_name_for_display(display_, "_NET_SYSTEM_TRAY_VISUAL");
    // A tray that starts later says so to the root window, with a MANAGER message.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &GtkXembedTray::on_x_event, this);
    redock();
  }

  ~GtkXembedTray() override {
    gdk_window_remove_filter(nullptr, &GtkXembedTray::on_x_event, this);
    if (redock_source_) g_source_remove(redock_source_);
    destroy_plug();
    for (GtkWidget* item : items_) {
      if (item) g_signal_handlers_disconnect_by_data(item, this);
    }
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  const std::string& id() const override { return options_.id; }

  void item_changed(std::size_t index) override {
    if (index >= items_.size() || !items_[index]) return;
    const auto& item = std::get<std::shared_ptr<TextMenuItem>>(options_.menu.entries[index]);
    gtk_menu_item_set_label(GTK_MENU_ITEM(items_[index]), utf8_lossy(item->text()).c_str());
  }

  void set_shown(bool shown) override {
    shown_ = shown;
    if (!plug_) return;
    // The plug's _XEMBED_INFO tells the tray whether to show it.
    if (shown) {
      gtk_widget_show(plug_);
    } else {
      gtk_widget_hide(plug_);
    }
  }

 private:
  void build_menu() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const MenuEntry& entry : options_.menu.entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<std::shared_ptr<TextMenuItem>>(&entry)) {
        // A plain label: no mnemonics, so an underscore stays an underscore.
        widget = gtk_menu_item_new_with_label(utf8_lossy((*item)->text()).c_str());
        gtk_widget_set_sensitive(widget, (*item)->enabled());
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkXembedTray::on_item_activate), this);
        items_.push_back(widget);
      } else {
        widget = gtk_separator_menu_item_new();
        items_.push_back(nullptr);
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
  }

  // The tray manager now, watched so that its end is heard. The server is grabbed so that it
  // cannot end between the two.
  ::Window find_manager(unsigned long& first_serial) {
    gdk_x11_display_grab(display_);
    first_serial = NextRequest(xdisplay_);
    const ::Window owner = XGetSelectionOwner(xdisplay_, selection_);
    if (owner != None) {
      gdk_x11_display_error_trap_push(display_);
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(xdisplay_, owner, &attributes)) {
        XSelectInput(xdisplay_, owner, attributes.your_event_mask | StructureNotifyMask);
      }
      gdk_x11_display_error_trap_pop_ignored(display_);
    }
    gdk_x11_display_ungrab(display_);
    return owner;
  }

  // Docks with the tray manager there now: a new plug for each new manager.
  void redock() {
    unsigned long serial = 0;
    const ::Window owner = find_manager(serial);
    if (plug_ && owner != None && owner == manager_) return;
    destroy_plug();
    manager_ = owner;
    manager_serial_ = serial;
    if (manager_ == None) return;
    build_plug();
    request_dock();
  }

  void schedule_redock() {
    if (redock_source_) return;
    redock_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* tray = static_cast<GtkXembedTray*>(data);
          tray->redock_source_ = 0;
          tray->redock();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The manager's visual when it offers one with alpha: the icon is then drawn over a clear
  // background, which the tray blends.
  GdkVisual* manager_rgba_visual() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display_);
    const int outcome = XGetWindowProperty(xdisplay_, manager_, visual_property_, 0, 1, False,
                                           XA_VISUALID, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display_);
    GdkVisual* visual = nullptr;
    if (outcome == Success && data && type == XA_VISUALID && format == 32 && count == 1) {
      const VisualID id = VisualID(*reinterpret_cast<unsigned long*>(data));
      visual = gdk_x11_screen_lookup_visual(gdk_display_get_default_screen(display_), id);
    }
    if (data) XFree(data);
    return visual && gdk_visual_get_depth(visual) == 32 ? visual : nullptr;
  }

  void build_plug() {
    plug_ = gtk_plug_new(0);
    GdkVisual* rgba = manager_rgba_visual();
    plug_rgba_ = rgba != nullptr;
    if (plug_rgba_) {
      gtk_widget_set_visual(plug_, rgba);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      // The tray's own background shows through the parent-relative background of the plug's
      // X window, which only drawing straight into that window leaves in place.
      gtk_widget_set_double_buffered(plug_, FALSE);
#pragma GCC diagnostic pop
    }
    gtk_widget_set_app_paintable(plug_, TRUE);
    gtk_widget_add_events(plug_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    gtk_window_set_title(GTK_WINDOW(plug_), utf8_lossy(options_.title).c_str());
    gtk_widget_set_tooltip_text(plug_, utf8_lossy(options_.tooltip).c_str());
    // Asks for the image's own size; the tray decides.
    const int scale = std::max(1, gtk_widget_get_scale_factor(plug_));
    gtk_widget_set_size_request(plug_, std::max(1, gdk_pixbuf_get_width(image_.get()) / scale),
                                std::max(1, gdk_pixbuf_get_height(image_.get()) / scale));
    g_signal_connect(plug_, "draw", G_CALLBACK(&GtkXembedTray::on_draw), this);
    g_signal_connect(plug_, "button-press-event", G_CALLBACK(&GtkXembedTray::on_press), this);
    g_signal_connect(plug_, "button-release-event", G_CALLBACK(&GtkXembedTray::on_release), this);
    g_signal_connect(plug_, "delete-event", G_CALLBACK(&GtkXembedTray::on_delete), this);
    gtk_widget_realize(plug_);

    const ::Window window = plug_window();
    // The tray's name for the icon, as GtkStatusIcon's name gave it.
    std::string name = utf8_lossy(options_.id);
    XClassHint class_hint{name.data(), name.data()};
    XSetClassHint(xdisplay_, window, &class_hint);
    if (!plug_rgba_) XSetWindowBackgroundPixmap(xdisplay_, window, ParentRelative);
    if (shown_) gtk_widget_show(plug_);
  }

  void destroy_plug() {
    if (!plug_) return;
    g_signal_handlers_disconnect_by_data(plug_, this);
    gtk_widget_destroy(plug_);
    plug_ = nullptr;
  }

  ::Window plug_window() const { return gdk_x11_window_get_xid(gtk_widget_get_window(plug_)); }

  void request_dock() {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = manager_;
    message.xclient.message_type = opcode_;
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = kRequestDock;
    message.xclient.data.l[2] = long(plug_window());
    gdk_x11_display_error_trap_push(display_);
    XSendEvent(xdisplay_, manager_, False, NoEventMask, &message);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // A tray manager that starts or ends.
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == ClientMessage && event->xclient.message_type == tray->manager_message_ &&
        Atom(event->xclient.data.l[1]) == tray->selection_) {
      tray->schedule_redock();
    } else if (event->type == DestroyNotify && tray->manager_ != None &&
               event->xdestroywindow.window == tray->manager_ &&
               event->xany.serial >= tray->manager_serial_) {
      // The end of this manager, not of an earlier one with the same window id (a tray that
      // starts again may get it). Forgotten now, for that reason too.
      tray->manager_ = None;
      tray->schedule_redock();
    }
    return GDK_FILTER_CONTINUE;
  }

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    if (tray->plug_rgba_) {
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    } else {
      cairo_surface_flush(cairo_get_target(cr));
      XClearArea(tray->xdisplay_, tray->plug_window(), 0, 0, 0, 0, False);
    }
    // The allocation is the slot: the tray sets the plug's size.
    draw_fitted(cr, tray->image_.get(), gtk_widget_get_allocated_width(widget),
                gtk_widget_get_allocated_height(widget));
    return TRUE;
  }

  void deliver_icon_event(TrayIconEvent event) {
    if (!options_.on_icon_event) return;
    app_.loop_state().guarded([&] { options_.on_icon_event(event); });
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    if (event->type != GDK_BUTTON_PRESS) return TRUE;  // the later presses of a double click
    const bool asks_for_menu =
        gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(event)) ||
        (event->button == 1 && tray->options_.menu_on_left_click);
    if (asks_for_menu && !tray->options_.menu.entries.empty()) {
      gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  // A click counts when its button is released, as a StatusNotifierItem host's Activate does.
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    if (event->button >= 1 && event->button <= 3) {
      tray->deliver_icon_event(
          {TrayEventKind::kClick, button_of(event->button), MouseButtonState::kUp});
    }
    return TRUE;
  }

  // The tray let the plug go back to the root window (it quit, say), where it must not stay
  // a window of its own. The toolkit would destroy it; it waits hidden for the next manager.
  static gboolean on_delete(GtkWidget* plug, GdkEvent*, gpointer) {
    gtk_widget_hide(plug);
    return TRUE;
  }

  static void on_item_activate(GtkMenuItem* widget, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    for (std::size_t index = 0; index < tray->items_.size(); ++index) {
      if (tray->items_[index] != GTK_WIDGET(widget)) continue;
      const auto& item =
          std::get<std::shared_ptr<TextMenuItem>>(tray->options_.menu.entries[index]);
      if (!item->enabled() || !tray->options_.on_menu_event) return;
      const std::string item_id = item->id();
      tray->app_.loop_state().guarded([&] { tray->options_.on_menu_event(item_id); });
      return;
    }
  }

  GtkApp& app_;
  TrayIconOptions options_;
  GObjectPtr<GdkPixbuf> image_;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;  // one for each menu entry; none for a separator

  GdkDisplay* display_ = nullptr;
  ::Display* xdisplay_ = nullptr;
  Atom selection_ = None, manager_message_ = None, opcode_ = None, visual_property_ = None;
  ::Window manager_ = None;           // the tray manager docked with, or asked to dock
  unsigned long manager_serial_ = 0;  // events before this one are not about manager_
  GtkWidget* plug_ = nullptr;         // built once there is a manager
  bool plug_rgba_ = false;            // the plug has the manager's visual with alpha
  bool shown_ = true;
  guint redock_source_ = 0;
};

}  // namespace

bool xembed_tray_possible() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

std::shared_ptr<XembedTray> build_xembed_tray(GtkApp& app, TrayIconOptions options) {
  return std::make_shared<GtkXembedTray>(app, std::move(options));
}

}  // namespace kestrin::shell::gtk
