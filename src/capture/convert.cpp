// The public entry points and the scaler's plan; the row kernels are in convert_rows*.cpp and
// convert_dispatch.cpp picks the ones this processor runs.
#include "capture/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "base/thread.h"
#include "capture/convert_dispatch.h"
#include "capture/convert_rows.h"
#include "platform/processors.h"

namespace kestrin::capture {
namespace {

using rows::Kernels;
using rows::kOpaque;
using rows::Period;
using rows::reciprocal16_doubled;

std::uint32_t even_drawn(double value, std::uint32_t limit) {
  const double rounded = std::round(value);
  std::uint32_t side = rounded <= 0              ? 0
                       : rounded >= 4294967295.0 ? 4294967295U
                                                 : static_cast<std::uint32_t>(rounded);
  if (side < 3) side = 2;
  side &= ~1U;
  return std::min(side, limit);
}

// Runs body(0 .. count - 1), the first on the calling thread, and returns when all are done.
template <class Body>
void run_parallel(unsigned count, const Body& body) {
  if (count <= 1) {
    if (count == 1) body(0U);
    return;
  }
  std::array<Thread, 4> threads;
  for (unsigned k = 1; k < count; ++k) {
    auto started = Thread::start({"kestrin-convert", 0}, [&body, k] { body(k); });
    if (!started) fatal("conversion worker: " + started.error());
    threads[k] = std::move(*started);
  }
  body(0U);
  for (unsigned k = 1; k < count; ++k) threads[k].join();
}

// ---------------------------------------------------------------------------------------
// The scaler's plan, the same for every row of one picture.
//
// A drawn column u covers source columns v .. v + span - 1 and samples taps of them. Its
// span is one of at most two values (floor and ceil of sw / dw, or 1 when enlarging), and
// the taps' offsets from v depend only on the span. So a row is made by computing, for each
// span class, the mean at every source column as if a drawn column started there, and then
// picking each drawn column's pixel from its class; when sw = dw or sw = 2 dw the classes'
// results are the row itself. Short repeating patterns (3:2, 4:3), where AVX2 is there, are
// built straight from byte shuffles of the source instead.

struct SpanClass {
  std::uint32_t span = 1;
  std::uint32_t taps = 1;
  std::array<std::uint32_t, 3> offsets{};
  std::uint32_t count = 0;  // columns at which a drawn column of this class can start
  std::uint32_t base = 0;   // first pixel of this class in the row buffer
};

enum class RowLayout { same_width, half_width, picked };

struct ScalePlan {
  Placement place;
  std::uint32_t sw = 0;
  std::uint32_t sh = 0;
  RowLayout layout = RowLayout::picked;
  std::vector<SpanClass> classes;
  bool paired = false;               // two classes of spans s and s + 1 <= 3, made in one pass
  std::vector<std::uint32_t> index;  // per drawn column: its pixel in the row buffer
  std::uint32_t buffer_pixels = 0;
  std::optional<Period> period;  // where the columns repeat in short periods
};

struct Taps {
  std::uint32_t first = 0;
  std::uint32_t span = 0;
  std::uint32_t count = 1;
  std::array<std::uint32_t, 3> offsets{};
};

// The samples of drawn index d (row or column) of `drawn`, over a source side of `side`.
Taps taps_of(std::uint32_t d, std::uint32_t side, std::uint32_t drawn) {
  const std::uint64_t first = std::uint64_t{d} * side / drawn;
  const std::uint64_t next = (std::uint64_t{d} + 1) * side / drawn;
  const std::uint64_t end = std::min<std::uint64_t>(std::max(first + 1, next), side);
  const std::uint64_t span = end - first;
  const std::uint64_t count = span == 0 ? 1 : std::min<std::uint64_t>(span, 3);
  Taps taps;
  taps.first = static_cast<std::uint32_t>(first);
  taps.span = static_cast<std::uint32_t>(span);
  taps.count = static_cast<std::uint32_t>(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    taps.offsets[k] = static_cast<std::uint32_t>(k * span / count);
  }
  return taps;
}

std::optional<Period> period_of(std::uint32_t sw, std::uint32_t dw) {
  const std::uint32_t g = std::gcd(sw, dw);
  Period period;
  period.p = sw / g;
  period.q = dw / g;
  if (period.q < 2 || period.q > 3 || period.p <= period.q || period.p > 4) return std::nullopt;
  period.first_tap.fill(0x80);
  period.second_tap.fill(0x80);
  for (std::uint32_t j = 0; j < period.q; ++j) {
    const Taps taps = taps_of(j, period.p, period.q);
    period.first[j] = taps.first;
    period.span[j] = taps.span;  // 1 or 2, as p / q < 2
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::size_t at = lane * 16 + j * 4 + c;
        period.first_tap[at] = static_cast<std::uint8_t>(taps.first * 4 + c);
        if (taps.span == 2)
          period.second_tap[at] = static_cast<std::uint8_t>(taps.first * 4 + 4 + c);
      }
    }
    for (std::uint32_t ny = 1; ny <= 3; ++ny) {
      const auto m = static_cast<std::uint16_t>(reciprocal16_doubled(taps.span * ny));
      auto& lanes = j < 2 ? period.divide_lo[ny - 1] : period.divide_hi[ny - 1];
      for (std::uint32_t lane = 0; lane < 2; ++lane) {
        for (std::uint32_t c = 0; c < 4; ++c) lanes[lane * 8 + (j % 2) * 4 + c] = m;
      }
    }
  }
  return period;
}

ScalePlan make_plan(std::uint32_t sw, std::uint32_t sh, std::uint32_t out_w, std::uint32_t out_h) {
  ScalePlan plan;
  plan.place = letterbox_placement(sw, sh, out_w, out_h);
  plan.sw = sw;
  plan.sh = sh;
  const std::uint32_t dw = plan.place.dw;
  if (sw == dw) {
    plan.layout = RowLayout::same_width;
    return plan;
  }
  if (sw == std::uint64_t{dw} * 2) {
    plan.layout = RowLayout::half_width;
    return plan;
  }
  plan.layout = RowLayout::picked;
  plan.index.resize(dw);
  std::vector<std::uint32_t> spans;
  std::vector<Taps> first_taps;
  std::vector<std::uint32_t> class_of(dw);
  for (std::uint32_t u = 0; u < dw; ++u) {
    const Taps taps = taps_of(u, sw, dw);
    std::size_t c = 0;
    while (c < spans.size() && spans[c] != taps.span) ++c;
    if (c == spans.size()) {
      spans.push_back(taps.span);
      first_taps.push_back(taps);
    }
    class_of[u] = static_cast<std::uint32_t>(c);
    plan.index[u] = taps.first;
  }
  // Smaller span first, for the paired kernels.
  std::vector<std::uint32_t> order(spans.size());
  for (std::uint32_t c = 0; c < order.size(); ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return spans[a] < spans[b]; });
  std::vector<std::uint32_t> base_of(spans.size());
  for (const std::uint32_t c : order) {
    SpanClass added;
    added.span = spans[c];
    added.taps = first_taps[c].count;
    added.offsets = first_taps[c].offsets;
    // A column of this class starting at x reads up to x + span - 1 < sw.
    added.count = sw - spans[c] + 1;
    added.base = plan.buffer_pixels;
    base_of[c] = added.base;
    plan.buffer_pixels += added.count;
    plan.classes.push_back(added);
  }
  for (std::uint32_t u = 0; u < dw; ++u) plan.index[u] += base_of[class_of[u]];
  plan.paired = plan.classes.size() == 2 && plan.classes[1].span == plan.classes[0].span + 1 &&
                plan.classes[1].span <= 3;
  plan.period = period_of(sw, dw);
  return plan;
}

// Drawn row r of the picture into `out` (dw pixels); `buffer` holds plan.buffer_pixels.
void scale_row(const Kernels& k, const ScalePlan& plan, std::span<const std::uint8_t> src,
               std::uint32_t pitch, std::uint32_t r, std::uint8_t* buffer, std::uint8_t* out) {
  const Taps rows_taps = taps_of(r, plan.sh, plan.place.dh);
  const std::uint8_t* rows[3];
  for (std::uint32_t i = 0; i < rows_taps.count; ++i) {
    rows[i] = src.data() + std::size_t{rows_taps.first + rows_taps.offsets[i]} * pitch;
  }
  const std::uint32_t ny = rows_taps.count;
  switch (plan.layout) {
    case RowLayout::same_width: {
      static constexpr std::uint32_t kNoOffset[1] = {0};
      k.span_means[ny - 1][0](rows, kNoOffset, plan.place.dw, out);
      return;
    }
    case RowLayout::half_width:
      k.halve[ny - 1](rows, plan.place.dw, out);
      return;
    case RowLayout::picked:
      if (plan.period && k.periodic[ny - 1]) {
        k.periodic[ny - 1](rows, *plan.period, plan.sw, plan.place.dw, out);
        return;
      }
      if (plan.paired) {
        const SpanClass& small = plan.classes[0];
        const SpanClass& big = plan.classes[1];
        k.span_pair[ny - 1][small.span - 1](rows, big.count, buffer + std::size_t{small.base} * 4,
                                            buffer + std::size_t{big.base} * 4);
        k.pick(buffer, plan.index.data(), plan.place.dw, out);
        return;
      }
      for (const SpanClass& c : plan.classes) {
        k.span_means[ny - 1][c.taps - 1](rows, c.offsets.data(), c.count,
                                         buffer + std::size_t{c.base} * 4);
      }
      k.pick(buffer, plan.index.data(), plan.place.dw, out);
      return;
  }
}

// Checks shared by both entry points; false when there is nothing to draw. Clamps sh to the
// rows present in src.
bool usable_source(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                   std::uint32_t& sh) {
  if (sw == 0 || sh == 0) return false;
  if (std::uint64_t{pitch} < std::uint64_t{sw} * 4) return false;
  // Only whole rows inside the buffer are read.
  const std::uint64_t rows_present =
      src.size() < std::uint64_t{sw} * 4 ? 0 : (src.size() - std::uint64_t{sw} * 4) / pitch + 1;
  sh = static_cast<std::uint32_t>(std::min<std::uint64_t>(sh, rows_present));
  return sh != 0;
}

void fill_black(std::uint8_t* px, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) std::memcpy(px + x * 4, &kOpaque, 4);
}

}  // namespace

unsigned worker_count_for(long processors) {
  if (processors <= 0) return 2;
  return static_cast<unsigned>(std::min(processors, 4L));
}

unsigned worker_count() { return worker_count_for(platform::processor_count()); }

Placement letterbox_placement(std::uint32_t sw, std::uint32_t sh, std::uint32_t out_w,
                              std::uint32_t out_h) {
  const double s = std::min(static_cast<double>(out_w) / sw, static_cast<double>(out_h) / sh);
  Placement place;
  place.dw = even_drawn(sw * s, out_w);
  place.dh = even_drawn(sh * s, out_h);
  place.x0 = ((out_w - place.dw) / 2) & ~1U;
  place.y0 = ((out_h - place.dh) / 2) & ~1U;
  return place;
}

void scale_letterbox(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                     std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                     std::uint32_t out_h) {
  scale_letterbox(src, pitch, sw, sh, dst, out_w, out_h, worker_count());
}

void scale_letterbox(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                     std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                     std::uint32_t out_h, unsigned workers) {
  if (!usable_source(src, pitch, sw, sh)) return;
  const std::uint64_t out_bytes = std::uint64_t{out_w} * out_h * 4;
  if (out_w == 0 || out_h == 0 || dst.size() < out_bytes) return;

  const Kernels& k = rows::chosen_kernels();
  const ScalePlan plan = make_plan(sw, sh, out_w, out_h);
  const Placement& place = plan.place;
  const std::size_t out_pitch = std::size_t{out_w} * 4;
  workers = std::clamp(workers, 1U, 4U);
  const std::uint32_t run = (out_h + workers - 1) / workers;  // fill split, all rows
  const std::uint32_t drawn_run = (place.dh + workers - 1) / workers;

  run_parallel(workers, [&](unsigned worker) {
    // Black first (this worker's share of every output row), then this worker's drawn rows.
    const std::uint32_t fill_begin = std::min(worker * run, out_h);
    const std::uint32_t fill_end = std::min(fill_begin + run, out_h);
    for (std::uint32_t y = fill_begin; y < fill_end; ++y) {
      std::uint8_t* row = dst.data() + y * out_pitch;
      if (y >= place.y0 && y < place.y0 + place.dh) {
        // Only the side bars: the drawn part is written below.
        fill_black(row, place.x0);
        fill_black(row + std::size_t{place.x0 + place.dw} * 4, out_w - place.x0 - place.dw);
      } else {
        fill_black(row, out_w);
      }
    }
    const std::uint32_t begin = std::min(worker * drawn_run, place.dh);
    const std::uint32_t end = std::min(begin + drawn_run, place.dh);
    if (begin >= end) return;
    std::vector<std::uint8_t> buffer(std::size_t{plan.buffer_pixels} * 4);
    for (std::uint32_t r = begin; r < end; ++r) {
      std::uint8_t* out = dst.data() + (place.y0 + r) * out_pitch + std::size_t{place.x0} * 4;
      scale_row(k, plan, src, pitch, r, buffer.data(), out);
    }
  });
}

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> dst) {
  bgra_to_nv12(bgra, w, h, dst, worker_count());
}

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> dst, unsigned workers) {
  w &= ~1U;
  h &= ~1U;
  const std::size_t pixels = std::size_t{w} * h;
  if (pixels == 0 || bgra.size() < pixels * 4 || dst.size() < pixels * 3 / 2) return;
  const Kernels& k = rows::chosen_kernels();
  const std::uint32_t chroma_rows = h / 2;
  workers = std::clamp(workers, 1U, 4U);
  const std::uint32_t per_worker = std::max(1U, (chroma_rows + workers - 1) / workers);
  const unsigned used = (chroma_rows + per_worker - 1) / per_worker;
  const std::size_t pitch = std::size_t{w} * 4;
  std::uint8_t* const luma_plane = dst.data();
  std::uint8_t* const chroma_plane = dst.data() + pixels;
  run_parallel(used, [&](unsigned worker) {
    const std::uint32_t begin = worker * per_worker;
    const std::uint32_t end = std::min(begin + per_worker, chroma_rows);
    for (std::uint32_t cy = begin; cy < end; ++cy) {
      const std::size_t y = std::size_t{cy} * 2;
      k.row_pair(bgra.data() + y * pitch, bgra.data() + (y + 1) * pitch, w, luma_plane + y * w,
                 luma_plane + (y + 1) * w, chroma_plane + cy * std::size_t{w});
    }
  });
}

void scale_to_nv12(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                   std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                   std::uint32_t out_h) {
  scale_to_nv12(src, pitch, sw, sh, dst, out_w, out_h, worker_count());
}

void scale_to_nv12(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                   std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                   std::uint32_t out_h, unsigned workers) {
  if (!usable_source(src, pitch, sw, sh)) return;
  out_w &= ~1U;
  out_h &= ~1U;
  const std::size_t pixels = std::size_t{out_w} * out_h;
  if (pixels == 0 || dst.size() < pixels * 3 / 2) return;

  const Kernels& k = rows::chosen_kernels();
  const ScalePlan plan = make_plan(sw, sh, out_w, out_h);
  const Placement& place = plan.place;  // every coordinate even: blocks are black or drawn
  std::uint8_t* const luma_plane = dst.data();
  std::uint8_t* const chroma_plane = dst.data() + pixels;
  const std::uint32_t pairs = out_h / 2;
  workers = std::clamp(workers, 1U, 4U);
  const std::uint32_t per_worker = (pairs + workers - 1) / workers;
  const unsigned used = (pairs + per_worker - 1) / per_worker;

  run_parallel(used, [&](unsigned worker) {
    const std::uint32_t begin = worker * per_worker;
    const std::uint32_t end = std::min(begin + per_worker, pairs);
    // Two scaled rows, then the class buffer.
    std::vector<std::uint8_t> scratch((std::size_t{place.dw} * 2 + plan.buffer_pixels) * 4);
    std::uint8_t* const top = scratch.data();
    std::uint8_t* const bottom = top + std::size_t{place.dw} * 4;
    std::uint8_t* const buffer = bottom + std::size_t{place.dw} * 4;
    const std::size_t right = std::size_t{place.x0} + place.dw;
    for (std::uint32_t cy = begin; cy < end; ++cy) {
      const std::uint32_t y = cy * 2;
      std::uint8_t* const y_top = luma_plane + std::size_t{y} * out_w;
      std::uint8_t* const y_bottom = y_top + out_w;
      std::uint8_t* const uv = chroma_plane + std::size_t{cy} * out_w;
      if (y < place.y0 || y >= place.y0 + place.dh) {
        std::memset(y_top, 16, std::size_t{out_w} * 2);
        std::memset(uv, 128, out_w);
        continue;
      }
      scale_row(k, plan, src, pitch, y - place.y0, buffer, top);
      scale_row(k, plan, src, pitch, y + 1 - place.y0, buffer, bottom);
      k.row_pair(top, bottom, place.dw, y_top + place.x0, y_bottom + place.x0, uv + place.x0);
      std::memset(y_top, 16, place.x0);
      std::memset(y_bottom, 16, place.x0);
      std::memset(uv, 128, place.x0);
      std::memset(y_top + right, 16, out_w - right);
      std::memset(y_bottom + right, 16, out_w - right);
      std::memset(uv + right, 128, out_w - right);
    }
  });
}

}  // namespace kestrin::capture
