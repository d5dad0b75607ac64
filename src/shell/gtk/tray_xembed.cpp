// The tray icon through GTK's status icon, the toolkit's XEmbed system-tray client, with the
// same menu as the StatusNotifierItem shows: a GtkMenu built from the shell's menu model.
#include "shell/gtk/tray_xembed.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "shell/gtk/app.h"

// GtkStatusIcon is deprecated because it is XEmbed, and XEmbed is what these trays speak.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kestrin::shell::gtk {
namespace {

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

class GtkXembedTray final : public XembedTray {
 public:
  GtkXembedTray(GtkApp& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {
    build_menu();
    GObjectPtr<GdkPixbuf> pixbuf(pixbuf_of(options_.icon));
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf.get());
    gtk_status_icon_set_name(icon_, utf8_lossy(options_.id).c_str());
    gtk_status_icon_set_title(icon_, utf8_lossy(options_.title).c_str());
    gtk_status_icon_set_tooltip_text(icon_, utf8_lossy(options_.tooltip).c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkXembedTray::on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkXembedTray::on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkXembedTray::on_popup_menu), this);
  }

  ~GtkXembedTray() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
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

  void set_shown(bool shown) override { gtk_status_icon_set_visible(icon_, shown); }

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

  void deliver_icon_event(TrayIconEvent event) {
    if (!options_.on_icon_event) return;
    app_.loop_state().guarded([&] { options_.on_icon_event(event); });
  }

  void pop_up_menu() {
    if (options_.menu.entries.empty()) return;
    // The current event is the click that asked for the menu.
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS &&
        tray->options_.menu_on_left_click) {
      tray->pop_up_menu();
      return TRUE;
    }
    return FALSE;  // the right button's press asks for the menu through popup-menu
  }

  // A click counts when its button is released, as a StatusNotifierItem host's Activate does.
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkXembedTray*>(data);
    if (event->button >= 1 && event->button <= 3) {
      tray->deliver_icon_event(
          {TrayEventKind::kClick, button_of(event->button), MouseButtonState::kUp});
    }
    return FALSE;
  }

  static void on_popup_menu(GtkStatusIcon*, guint /*button*/, guint /*time*/, gpointer data) {
    static_cast<GtkXembedTray*>(data)->pop_up_menu();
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
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;  // one for each menu entry; none for a separator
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

#pragma GCC diagnostic pop
