// The source list over the desktop's monitors and windows.
#include "capture/icons.h"
#include "capture/sources.h"
#include "platform/process_tree.h"

namespace kestrin::capture {
namespace {

// The window's own icon first, else its program's desktop entry icon.
std::optional<std::string> make_app_icon(const std::string& path, const WindowFacts& window) {
  const std::vector<platform::BgraImage> images = platform::window_icons(window.handle);
  if (const platform::BgraImage* best = best_icon_image(images)) {
    return icon_data_url(scale_icon(*best));
  }
  if (auto icon =
          platform::program_icon(window.class_name, window.class_instance, path, icon_size)) {
    return icon_data_url(scale_icon(*icon));
  }
  return std::nullopt;
}

}  // namespace

std::vector<CaptureSource> list_sources(IconCache& icons) {
  const std::vector<platform::MonitorInfo> monitors = platform::list_monitors();
  std::vector<CaptureSource> sources = screen_entries(monitors);

  WindowFilterContext context;
  for (const platform::MonitorInfo& monitor : monitors)
    context.monitor_rects.push_back(monitor.rect);
  context.own_pid = platform::current_process_id();
  context.image_path = [](std::uint32_t pid) {
    if (pid == 0) return std::string();
    return platform::process_image_path(pid).value_or(std::string());
  };
  context.icon = [&icons](const std::string& path, const WindowFacts& window) {
    return app_icon_png(icons, path, [&] { return make_app_icon(path, window); });
  };
  for (const WindowFacts& window : platform::list_top_level_windows()) {
    if (auto entry = filter_window(window, context)) sources.push_back(std::move(*entry));
  }
  return sources;
}

std::string sources_json(const std::vector<CaptureSource>& sources) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CaptureSource& source : sources) list.push_back(to_json(source));
  // Paths are bytes on this system: anything that is not UTF-8 becomes U+FFFD.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrin::capture
