#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "base/result.h"
#include "shell/window.h"

namespace kestrin::shell::gtk {

Result<std::vector<Monitor>> list_monitors();
Result<std::optional<Monitor>> find_primary_monitor();
// The monitor a realized window is mostly on.
std::optional<Monitor> monitor_of(GdkWindow* window);

}  // namespace kestrin::shell::gtk
