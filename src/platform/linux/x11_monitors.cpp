// Monitors of the X screen through RandR 1.5 monitor objects.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/monitors.h"
#include "platform/primary_monitor.h"

namespace kestrin::platform {
namespace {

// The first output's name, as the toolkit names the monitor; nothing for a monitor without a
// connected output, which the toolkit leaves out.
std::optional<std::string> connector_of(x11::Connection& connection, XRRScreenResources* resources,
                                        const XRRMonitorInfo& info) {
  if (!resources || info.noutput < 1) return std::nullopt;
  const unsigned long errors_before = connection.errors();
  XRROutputInfo* output = XRRGetOutputInfo(connection.get(), resources, info.outputs[0]);
  XSync(connection.get(), False);
  if (!output || connection.errors() != errors_before) {
    if (output) XRRFreeOutputInfo(output);
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (output->connection != RR_Disconnected) {
    name.emplace(output->name, static_cast<std::size_t>(output->nameLen));
  }
  XRRFreeOutputInfo(output);
  return name;
}

}  // namespace

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> monitors;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    const Window root = DefaultRootWindow(display);
    int event_base = 0;
    int error_base = 0;
    int count = 0;
    XRRMonitorInfo* infos = nullptr;
    XRRScreenResources* resources = nullptr;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
      infos = XRRGetMonitors(display, root, True, &count);
      resources = XRRGetScreenResourcesCurrent(display, root);
    }
    std::vector<std::string> connectors;
    std::vector<MonitorCandidate> candidates;
    connectors.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& info = infos[i];
      // The monitor's name atom lasts as long as the server and names the monitor alone.
      monitors.push_back({{info.x, info.y, info.x + info.width, info.y + info.height},
                          static_cast<std::int64_t>(info.name),
                          false});
      const auto connector = connector_of(connection, resources, info);
      connectors.push_back(connector.value_or(""));
      candidates.push_back({{}, info.primary != 0, connector.has_value()});
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].connector = connectors[i];
    // The windows' side counts a primary even where the server names none; so does this list.
    if (const auto primary = choose_primary_monitor(candidates)) monitors[*primary].primary = true;
    if (resources) XRRFreeScreenResources(resources);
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
