#include "shell/gtk/monitors.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

#include "platform/primary_monitor.h"

namespace kestrin::shell::gtk {
namespace {

PhysicalRect physical(const GdkRectangle& logical, int scale) {
  return {{logical.x * scale, logical.y * scale},
          {static_cast<std::uint32_t>(std::max(0, logical.width * scale)),
           static_cast<std::uint32_t>(std::max(0, logical.height * scale))}};
}

Monitor describe(GdkDisplay* display, int index) {
  GdkMonitor* monitor = gdk_display_get_monitor(display, index);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle area{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work_area);

  Monitor described;
  described.area = physical(area, scale);
  described.work_area = physical(work_area, scale);
  described.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) described.name = model;
  if (GDK_IS_X11_DISPLAY(display)) {
    // The RandR output stays the same while the monitor is connected; GTK 3 offers it only
    // through the screen's numbered monitors.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    described.id =
        gdk_x11_screen_get_monitor_output(gdk_display_get_default_screen(display), index);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (described.id == 0) described.id = static_cast<std::uint64_t>(index) + 1;
  return described;
}

std::optional<int> index_of(GdkDisplay* display, GdkMonitor* monitor) {
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Monitor>> list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("monitors: no display");
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) monitors.push_back(describe(display, i));
  return monitors;
}

Result<std::optional<Monitor>> find_primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("primary monitor: no display");
  // GTK's own choice where it makes one; the same rule as the capture list's where it does not.
  std::vector<std::string> models;
  std::vector<platform::MonitorCandidate> candidates;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const char* model = gdk_monitor_get_model(monitor);
    models.emplace_back(model ? model : "");
    candidates.push_back({{}, static_cast<bool>(gdk_monitor_is_primary(monitor))});
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].connector = models[i];
  const auto primary = platform::choose_primary_monitor(candidates);
  if (!primary) return std::optional<Monitor>();
  return std::optional<Monitor>(describe(display, static_cast<int>(*primary)));
}

std::optional<Monitor> monitor_of(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, window);
  if (!monitor) return std::nullopt;
  const auto index = index_of(display, monitor);
  if (!index) return std::nullopt;
  return describe(display, *index);
}

}  // namespace kestrin::shell::gtk
