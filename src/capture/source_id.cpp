#include "capture/source_id.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrin::capture {

std::optional<SourceId> parse_source_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  std::string_view number = text.substr(colon + 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed as magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  const std::int64_t handle =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);

  SourceId id;
  if (kind == "screen") {
    id.kind = SourceKind::Screen;
  } else if (kind == "window") {
    id.kind = SourceKind::Window;
  } else {
    return std::nullopt;
  }
  id.handle = handle;
  return id;
}

namespace {

std::uint32_t even_side(double value) {
  const double rounded = std::clamp(std::round(value), 0.0, 4294967295.0);
  auto side = static_cast<std::uint32_t>(rounded);
  if (side < 3) side = 2;
  return side & ~1U;
}

}  // namespace

OutputSize output_size(std::int32_t source_w, std::int32_t source_h, std::uint32_t tier_h) {
  const double tier = std::clamp<std::uint32_t>(tier_h, 240, 2160);
  const double sw = source_w >= 3 ? source_w : 2;
  const double sh = source_h >= 3 ? source_h : 2;
  const double box_w = std::round(tier * 16 / 9);
  const double scale = std::min({box_w / sw, tier / sh, 1.0});
  return {even_side(sw * scale), even_side(sh * scale)};
}

}  // namespace kestrin::capture
