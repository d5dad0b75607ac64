#include "capture/thumbnails_scale.h"

#include <algorithm>
#include <cstdint>

namespace kestrin::capture {
namespace {

constexpr std::uint32_t kWeightOne = 1u << 16;

// The source pixels one target pixel covers along an axis, with 16-bit weights summing to one.
struct Taps {
  std::vector<std::uint32_t> first;  // per target pixel: index of its first tap
  std::vector<std::uint32_t> source;
  std::vector<std::uint32_t> weight;
};

Taps axis_taps(std::uint32_t src, std::uint32_t dst) {
  // In units of 1/(src*dst): source pixel s spans [s*dst, (s+1)*dst), target d spans
  // [d*src, (d+1)*src).
  Taps taps;
  taps.first.reserve(dst + 1);
  for (std::uint64_t d = 0; d < dst; ++d) {
    taps.first.push_back(static_cast<std::uint32_t>(taps.source.size()));
    const std::uint64_t begin = d * src;
    const std::uint64_t end = begin + src;
    std::uint32_t total = 0;
    std::size_t heaviest = SIZE_MAX;
    for (std::uint64_t s = begin / dst; s < src && s * dst < end; ++s) {
      const std::uint64_t lo = s * dst > begin ? s * dst : begin;
      const std::uint64_t hi = (s + 1) * dst < end ? (s + 1) * dst : end;
      const auto weight = static_cast<std::uint32_t>((hi - lo) * kWeightOne / src);
      if (weight == 0) continue;
      if (heaviest == SIZE_MAX || weight > taps.weight[heaviest]) heaviest = taps.source.size();
      taps.source.push_back(static_cast<std::uint32_t>(s));
      taps.weight.push_back(weight);
      total += weight;
    }
    // Rounding remainders go to the heaviest tap, so a flat area stays exactly flat.
    if (heaviest != SIZE_MAX) taps.weight[heaviest] += kWeightOne - total;
  }
  taps.first.push_back(static_cast<std::uint32_t>(taps.source.size()));
  return taps;
}

std::uint8_t round_weighted(std::uint32_t sum) {
  const std::uint32_t value = (sum + kWeightOne / 2) >> 16;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

}  // namespace

std::vector<std::uint8_t> scale_area_average(const std::uint8_t* src, std::uint32_t src_w,
                                             std::uint32_t src_h, std::size_t src_pitch,
                                             std::uint32_t dst_w, std::uint32_t dst_h) {
  if (!src || src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) return {};
  const Taps across = axis_taps(src_w, dst_w);
  const Taps down = axis_taps(src_h, dst_h);

  // Target rows in order, each from the source rows it covers scaled across first. A source
  // row shared by two target rows is the last of one and the first of the next, so keeping
  // the latest one scaled is enough: no picture-sized buffer in between.
  std::vector<std::uint8_t> across_row(static_cast<std::size_t>(dst_w) * 4);
  std::uint32_t scaled_row = src_h;  // none yet
  const auto scale_across = [&](std::uint32_t y) {
    if (y == scaled_row) return;
    scaled_row = y;
    const std::uint8_t* in = src + y * src_pitch;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t t = across.first[x]; t < across.first[x + 1]; ++t) {
        const std::uint8_t* p = in + static_cast<std::size_t>(across.source[t]) * 4;
        const std::uint32_t w = across.weight[t];
        sum[0] += p[0] * w;
        sum[1] += p[1] * w;
        sum[2] += p[2] * w;
        sum[3] += p[3] * w;
      }
      for (int c = 0; c < 4; ++c) across_row[x * 4 + c] = round_weighted(sum[c]);
    }
  };

  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_w) * dst_h * 4);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(dst_w) * 4);
  for (std::uint32_t y = 0; y < dst_h; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (std::uint32_t t = down.first[y]; t < down.first[y + 1]; ++t) {
      scale_across(down.source[t]);
      const std::uint32_t w = down.weight[t];
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += across_row[i] * w;
    }
    std::uint8_t* target = out.data() + static_cast<std::size_t>(y) * dst_w * 4;
    for (std::size_t i = 0; i < sums.size(); ++i) target[i] = round_weighted(sums[i]);
  }
  return out;
}

}  // namespace kestrin::capture
