#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::platform {

// A rectangle in desktop (root window) coordinates; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// One monitor of the desktop. The handle stays the same for as long as the monitor exists.
struct MonitorInfo {
  Rect rect;
  std::int64_t handle = 0;
  bool primary = false;
};

// The monitors in the system's order; empty when the desktop cannot be reached.
std::vector<MonitorInfo> list_monitors();

}  // namespace kestrin::platform
