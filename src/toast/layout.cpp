#include "toast/layout.h"

#include <cmath>
#include <limits>

namespace kestrin::toast {
namespace {

constexpr double window_width = 360, popup_height = 84, popup_gap = 8, page_padding = 24,
                 edge_margin = 8;

// Nearest integer, halves away from zero, saturated to 32 bits; not-a-number gives 0.
std::int32_t to_pixels(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

Placement place_popups(std::size_t count, const WorkArea& work, double dpi) {
  double scale = dpi / 96.0;
  double n = static_cast<double>(count);
  Placement out;
  out.width = to_pixels(window_width * scale);
  out.height = to_pixels((popup_height * n + popup_gap * (n - 1) + page_padding) * scale);
  out.margin = to_pixels(edge_margin * scale);
  // 64-bit arithmetic, then saturate, so an extreme work area cannot overflow.
  auto clamp32 = [](std::int64_t value) { return to_pixels(static_cast<double>(value)); };
  out.x = clamp32(std::int64_t{work.right} - out.margin - out.width);
  out.y = clamp32(std::int64_t{work.bottom} - out.height - out.margin);
  return out;
}

}  // namespace kestrin::toast
