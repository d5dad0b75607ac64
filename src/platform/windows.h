#pragma once

#include <cstdint>
#include <optional>

#include "platform/monitors.h"

namespace kestrin::platform {

// Top-level windows of other programs, named by their 64-bit handle.

bool is_window(std::int64_t window);
// Minimised (iconified or hidden by the window manager).
bool is_window_minimised(std::int64_t window);
// The area the window's content covers on the desktop; none when it cannot be read.
std::optional<Rect> window_frame_bounds(std::int64_t window);
// The window's whole rectangle, decorations included where they can be found.
std::optional<Rect> window_rect(std::int64_t window);
// The id of the process that owns the window, as the window says.
std::optional<std::uint32_t> window_process_id(std::int64_t window);

}  // namespace kestrin::platform
