#include "toast/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrin::toast {
namespace {

constexpr double window_width = 360, popup_height = 84, popup_gap = 8, page_padding = 24,
                 edge_margin = 8, card_radius = 14;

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

std::vector<Rect> card_shape(std::size_t count, double dpi) {
  const double scale = dpi / 96.0;
  const std::int32_t inset = to_pixels(page_padding / 2 * scale);
  const std::int32_t width = to_pixels(window_width * scale) - 2 * inset;
  const std::int32_t height = to_pixels(popup_height * scale);
  const std::int32_t radius = std::min({to_pixels(card_radius * scale), width / 2, height / 2});
  std::vector<Rect> shape;
  if (width <= 0 || height <= 0 || radius < 0) return shape;
  // How far in from the card's side each corner row starts, top row first.
  std::vector<std::int32_t> row_inset(static_cast<std::size_t>(radius));
  for (std::int32_t row = 0; row < radius; ++row) {
    const double dy = radius - row - 0.5;
    const double dx = std::sqrt(std::max(0.0, static_cast<double>(radius) * radius - dy * dy));
    row_inset[static_cast<std::size_t>(row)] =
        std::max(0, static_cast<std::int32_t>(std::ceil(radius - 0.5 - dx)));
  }
  for (std::size_t card = 0; card < count; ++card) {
    const std::int32_t top = to_pixels(
        (page_padding / 2 + (popup_height + popup_gap) * static_cast<double>(card)) * scale);
    // Rows of one inset together, above the straight sides and mirrored below them.
    auto corner_rows = [&](bool below) {
      for (std::int32_t row = 0; row < radius;) {
        std::int32_t end = row + 1;
        const std::int32_t in = row_inset[static_cast<std::size_t>(row)];
        while (end < radius && row_inset[static_cast<std::size_t>(end)] == in) ++end;
        const std::int32_t y = below ? top + height - end : top + row;
        shape.push_back({inset + in, y, width - 2 * in, end - row});
        row = end;
      }
    };
    corner_rows(false);
    if (height > 2 * radius) shape.push_back({inset, top + radius, width, height - 2 * radius});
    corner_rows(true);
  }
  return shape;
}

}  // namespace kestrin::toast
