// Monitors of the X screen through RandR 1.5 monitor objects.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/linux/x11_connection.h"
#include "platform/monitors.h"

namespace kestrin::platform {

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> monitors;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    const Window root = DefaultRootWindow(display);
    int event_base = 0;
    int error_base = 0;
    int count = 0;
    XRRMonitorInfo* infos = nullptr;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
      infos = XRRGetMonitors(display, root, True, &count);
    }
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& info = infos[i];
      // The monitor's name atom lasts as long as the server and names the monitor alone.
      monitors.push_back({{info.x, info.y, info.x + info.width, info.y + info.height},
                          static_cast<std::int64_t>(info.name),
                          info.primary != 0});
    }
    if (infos) XRRFreeMonitors(infos);
    if (monitors.empty()) {
      // A server without monitor objects: the whole screen is the one monitor.
      const int screen = DefaultScreen(display);
      monitors.push_back({{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)},
                          static_cast<std::int64_t>(root),
                          true});
    }
  });
  return monitors;
}

}  // namespace kestrin::platform
