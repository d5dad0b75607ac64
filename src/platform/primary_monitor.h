#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrin::platform {

// What the primary choice looks at for one monitor, in the system's order.
struct MonitorCandidate {
  std::string_view connector;   // the output's name ("eDP-1", "HDMI-1"); may be empty
  bool marked_primary = false;  // the display server names it primary
  // False for a monitor the toolkit leaves out of its own list (no connected output): it is
  // never the panel or the first one then.
  bool counted = true;
};

// The one rule for which monitor is primary, for the windows and the capture list alike: the
// one the display server names, else the first laptop panel ("LVDS" output), else the first
// counted monitor, else the first. None only for an empty list. Past the server's own mark this
// is how the toolkit's X11 backend counts it, so that both layers agree where the server names
// none.
std::optional<std::size_t> choose_primary_monitor(std::span<const MonitorCandidate> monitors);

}  // namespace kestrin::platform
