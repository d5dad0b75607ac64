#pragma once

// A plain GTK window whose colour and bar move on every frame clock tick: content for capture.
// Brings in Xlib through gdkx.h: include it after the program's headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>

namespace kestrin::shell::testing {

class MovingWindow {
 public:
  MovingWindow(int width, int height, int x = 40, int y = 40) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window_), area);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) {
                       auto* self = static_cast<MovingWindow*>(data);
                       const int w = gtk_widget_get_allocated_width(widget);
                       const int h = gtk_widget_get_allocated_height(widget);
                       const double t = self->tick_ / 30.0;
                       cairo_set_source_rgb(cr, 0.2 + 0.2 * (self->tick_ % 3), 0.3, 0.6);
                       cairo_paint(cr);
                       cairo_set_source_rgb(cr, 1, 1, 1);
                       cairo_rectangle(cr, (self->tick_ * 7) % std::max(w - 40, 1), h / 3.0, 40,
                                       h / 3.0 + 10 * t);
                       cairo_fill(cr);
                       return gboolean(FALSE);
                     }),
                     this);
    gtk_widget_add_tick_callback(
        area,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer data) {
          auto* self = static_cast<MovingWindow*>(data);
          if (self->moving_) {
            ++self->tick_;
            gtk_widget_queue_draw(widget);
          }
          return gboolean(G_SOURCE_CONTINUE);
        },
        this, nullptr);
    gtk_widget_show_all(window_);
  }
  ~MovingWindow() { destroy(); }
  MovingWindow(const MovingWindow&) = delete;
  MovingWindow& operator=(const MovingWindow&) = delete;

  std::int64_t xid() const {
    return static_cast<std::int64_t>(gdk_x11_window_get_xid(gtk_widget_get_window(window_)));
  }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  bool mapped() const { return gtk_widget_get_mapped(window_); }
  // A still window draws nothing new.
  void set_moving(bool moving) { moving_ = moving; }
  void destroy() {
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
  }

 private:
  GtkWidget* window_ = nullptr;
  int tick_ = 0;
  bool moving_ = true;
};

}  // namespace kestrin::shell::testing
