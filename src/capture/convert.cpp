#include "capture/convert.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/fatal.h"
#include "base/thread.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrin::capture {
namespace {

// floor(s / n) == (s * kReciprocal[n]) >> 20 for every sum s <= 9 x 255 and n in 1..9.
constexpr std::array<std::uint32_t, 10> kReciprocal = [] {
  std::array<std::uint32_t, 10> table{};
  for (std::uint32_t n = 1; n < table.size(); ++n) table[n] = (1U << 20) / n + 1;
  return table;
}();
constexpr std::uint32_t divide_small(std::uint32_t sum, std::uint32_t n) {
  return (sum * kReciprocal[n]) >> 20;
}
static_assert([] {
  for (std::uint32_t n = 1; n <= 9; ++n) {
    for (std::uint32_t s = 0; s <= 9 * 255; ++s) {
      if (divide_small(s, n) != s / n) return false;
    }
  }
  return true;
}());

// The scaler's vector division: the high half of s x ceil(65536 / n).
static_assert([] {
  for (std::uint32_t n = 2; n <= 9; ++n) {
    for (std::uint32_t s = 0; s <= 9 * 255; ++s) {
      if ((s * ((65536 + n - 1) / n)) >> 16 != s / n) return false;
    }
  }
  return true;
}());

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

// Per output column: the source columns of its samples (unused ones name the zero column
// past the end) and how many there are.
struct ColumnTaps {
  std::array<std::uint32_t, 3> at;
  std::uint32_t count;  // 1..3
};

struct RowTaps {
  std::array<std::uint32_t, 3> rows;
  std::uint32_t count;
};

RowTaps row_taps(std::uint32_t r, std::uint32_t sh, std::uint32_t dh) {
  const std::uint64_t t = std::uint64_t{r} * sh / dh;
  const std::uint64_t e = (std::uint64_t{r} + 1) * sh / dh;
  const std::uint64_t n = std::min<std::uint64_t>(std::max(t + 1, e), sh);
  const std::uint64_t span = n - t;
  const std::uint64_t count = span == 0 ? 1 : std::min<std::uint64_t>(span, 3);
  RowTaps taps{};
  taps.count = static_cast<std::uint32_t>(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    taps.rows[i] = static_cast<std::uint32_t>(t + i * span / count);
  }
  return taps;
}

std::vector<ColumnTaps> column_taps(std::uint32_t sw, std::uint32_t dw) {
  std::vector<ColumnTaps> columns(dw);
  for (std::uint32_t u = 0; u < dw; ++u) {
    const std::uint64_t v = std::uint64_t{u} * sw / dw;
    const std::uint64_t f = (std::uint64_t{u} + 1) * sw / dw;
    const std::uint64_t m = std::min<std::uint64_t>(std::max(v + 1, f), sw);
    const std::uint64_t span = m - v;
    const std::uint64_t count = span == 0 ? 1 : std::min<std::uint64_t>(span, 3);
    ColumnTaps taps{{sw, sw, sw}, static_cast<std::uint32_t>(count)};
    for (std::uint64_t k = 0; k < count; ++k)
      taps.at[k] = static_cast<std::uint32_t>(v + k * span / count);
    columns[u] = taps;
  }
  return columns;
}

// Column sums of one drawn row: for each source column, its B, G, R, A summed over the row's
// sampled source rows, as four 16-bit lanes (at most 3 x 255). Entry sw stays zero.
template <std::uint32_t kCount>
void sum_rows(const std::uint8_t* const* rows, std::uint32_t sw, std::uint16_t* sums) {
  constexpr std::uint32_t count = kCount;
  std::uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= sw; x += 4) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (std::uint32_t i = 0; i < count; ++i) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + x * 4));
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(px, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(px, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x * 4), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x * 4 + 8), hi);
  }
#endif
  for (; x < sw; ++x) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      std::uint16_t sum = 0;
      for (std::uint32_t i = 0; i < count; ++i)
        sum = static_cast<std::uint16_t>(sum + rows[i][x * 4 + c]);
      sums[x * 4 + c] = sum;
    }
  }
}

// Division by n in 2..9 is a 16-bit multiply by ceil(65536 / n) keeping the high half, exact
// for sums up to 9 x 255; for n = 1 the multiplier is 0 and the sum passes through its mask.
struct Divisor {
  std::uint64_t multiplier;  // four 16-bit lanes
  std::uint64_t pass;
};

// Per sampled row count (1..3), per output column: the divisor of its sample count.
std::array<std::vector<Divisor>, 4> divisor_tables(const std::vector<ColumnTaps>& columns) {
  std::array<std::vector<Divisor>, 4> tables;
  for (std::uint32_t ny = 1; ny <= 3; ++ny) {
    tables[ny].resize(columns.size());
    for (std::size_t u = 0; u < columns.size(); ++u) {
      const std::uint32_t n = columns[u].count * ny;
      const std::uint64_t m = n == 1 ? 0 : (65536 + n - 1) / n;
      tables[ny][u] = {m * 0x0001000100010001ULL, n == 1 ? ~0ULL : 0};
    }
  }
  return tables;
}

// One drawn row from its column sums: each pixel the sum of its column taps divided by the
// number of samples.
void divide_row(const std::uint16_t* sums, const ColumnTaps* columns, const Divisor* divisors,
                std::uint32_t ny, std::uint32_t dw, std::uint8_t* out) {
#if defined(__SSE2__)
  auto tap_sum = [sums](const ColumnTaps& c) {
    __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + std::size_t{c.at[0]} * 4));
    s = _mm_add_epi16(
        s, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + std::size_t{c.at[1]} * 4)));
    return _mm_add_epi16(
        s, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + std::size_t{c.at[2]} * 4)));
  };
  (void)ny;
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000U));
  for (std::uint32_t u = 0; u + 2 <= dw; u += 2) {
    const __m128i s = _mm_unpacklo_epi64(tap_sum(columns[u]), tap_sum(columns[u + 1]));
    // Divisors of columns u and u + 1: multipliers of both, then masks of both.
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors + u));
    const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors + u + 1));
    const __m128i m = _mm_unpacklo_epi64(d0, d1);
    const __m128i k = _mm_unpackhi_epi64(d0, d1);
    const __m128i q = _mm_add_epi16(_mm_mulhi_epu16(s, m), _mm_and_si128(s, k));
    const __m128i px = _mm_or_si128(_mm_packus_epi16(q, q), opaque);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + std::size_t{u} * 4), px);
  }
#else
  (void)divisors;
  for (std::uint32_t u = 0; u < dw; ++u) {
    const ColumnTaps& c = columns[u];
    std::uint8_t* px = out + std::size_t{u} * 4;
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
      const std::uint32_t sum =
          sums[c.at[0] * 4 + ch] + sums[c.at[1] * 4 + ch] + sums[c.at[2] * 4 + ch];
      px[ch] = static_cast<std::uint8_t>(divide_small(sum, c.count * ny));
    }
    px[3] = 255;
  }
#endif
}

}  // namespace

unsigned worker_count_for(long processors) {
  if (processors <= 0) return 2;
  return static_cast<unsigned>(std::min(processors, 4L));
}

unsigned worker_count() { return worker_count_for(sysconf(_SC_NPROCESSORS_ONLN)); }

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
  if (sw == 0 || sh == 0) return;
  if (std::uint64_t{pitch} < std::uint64_t{sw} * 4) return;
  // Only whole rows inside the buffer are read.
  const std::uint64_t rows_present =
      src.size() < std::uint64_t{sw} * 4 ? 0 : (src.size() - std::uint64_t{sw} * 4) / pitch + 1;
  sh = static_cast<std::uint32_t>(std::min<std::uint64_t>(sh, rows_present));
  if (sh == 0) return;
  const std::uint64_t out_bytes = std::uint64_t{out_w} * out_h * 4;
  if (out_w == 0 || out_h == 0 || dst.size() < out_bytes) return;

  const Placement place = letterbox_placement(sw, sh, out_w, out_h);
  const std::vector<ColumnTaps> columns = column_taps(sw, place.dw);
  const auto divisors = divisor_tables(columns);
  const std::size_t out_pitch = std::size_t{out_w} * 4;
  workers = std::clamp(workers, 1U, 4U);
  const std::uint32_t run = (out_h + workers - 1) / workers;  // fill split, all rows
  const std::uint32_t drawn_run = (place.dh + workers - 1) / workers;

  auto work = [&](unsigned k) {
    // Black first (this worker's share of every output row), then this worker's drawn rows.
    const std::uint32_t fill_begin = std::min(k * run, out_h);
    const std::uint32_t fill_end = std::min(fill_begin + run, out_h);
    const std::uint32_t black = 0xFF000000U;
    for (std::uint32_t y = fill_begin; y < fill_end; ++y) {
      std::uint8_t* row = dst.data() + y * out_pitch;
      const bool drawn_row = y >= place.y0 && y < place.y0 + place.dh;
      if (drawn_row) {
        // Only the side bars: the drawn part is written below.
        for (std::uint32_t x = 0; x < place.x0; ++x) std::memcpy(row + x * 4, &black, 4);
        for (std::uint32_t x = place.x0 + place.dw; x < out_w; ++x) {
          std::memcpy(row + std::size_t{x} * 4, &black, 4);
        }
      } else {
        for (std::uint32_t x = 0; x < out_w; ++x) std::memcpy(row + std::size_t{x} * 4, &black, 4);
      }
    }
    const std::uint32_t begin = std::min(k * drawn_run, place.dh);
    const std::uint32_t end = std::min(begin + drawn_run, place.dh);
    if (begin >= end) return;
    std::vector<std::uint16_t> sums((std::size_t{sw} + 1) * 4, 0);
    for (std::uint32_t r = begin; r < end; ++r) {
      const RowTaps taps = row_taps(r, sh, place.dh);
      const std::uint8_t* rows[3];
      for (std::uint32_t i = 0; i < taps.count; ++i)
        rows[i] = src.data() + std::size_t{taps.rows[i]} * pitch;
      switch (taps.count) {
        case 1:
          sum_rows<1>(rows, sw, sums.data());
          break;
        case 2:
          sum_rows<2>(rows, sw, sums.data());
          break;
        default:
          sum_rows<3>(rows, sw, sums.data());
          break;
      }
      std::uint8_t* out = dst.data() + (place.y0 + r) * out_pitch + std::size_t{place.x0} * 4;
      divide_row(sums.data(), columns.data(), divisors[taps.count].data(), taps.count, place.dw,
                 out);
    }
  };
  run_parallel(workers, work);
}

namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47U * p[2] + 157U * p[1] + 16U * p[0] + 128U) >> 8) + 16U);
}

inline std::uint8_t chroma_byte(std::int32_t value) {
  if (value < -127) value = -128;
  value += 128;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

// Chroma of the 2 x 2 block whose top-left pixel is at a (row above) and b (row below).
inline void chroma_pair(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* uv) {
  const std::int32_t bm = (a[0] + a[4] + b[0] + b[4]) >> 2;
  const std::int32_t gm = (a[1] + a[5] + b[1] + b[5]) >> 2;
  const std::int32_t rm = (a[2] + a[6] + b[2] + b[6]) >> 2;
  uv[0] = chroma_byte((112 * bm - 87 * gm - 26 * rm + 128) >> 8);
  uv[1] = chroma_byte((112 * rm - 102 * gm - 10 * bm + 128) >> 8);
}

#if defined(__SSE2__)
// Luma of 4 pixels (as 16-bit lanes in lo: pixels 0, 1; hi: pixels 2, 3) as 32-bit lanes.
inline __m128i luma4(__m128i lo, __m128i hi) {
  const __m128i coefficients = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  const __m128 sums_lo = _mm_castsi128_ps(_mm_madd_epi16(lo, coefficients));
  const __m128 sums_hi = _mm_castsi128_ps(_mm_madd_epi16(hi, coefficients));
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(sums_lo, sums_hi, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(sums_lo, sums_hi, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(128));
  return _mm_add_epi32(_mm_srli_epi32(sum, 8), _mm_set1_epi32(16));
}

// One of u or v for 4 blocks whose means (B, G, R, A as 16-bit lanes) are in c (blocks 0, 1)
// and d (blocks 2, 3), as 32-bit lanes.
inline __m128i chroma4(__m128i c, __m128i d, __m128i coefficients) {
  const __m128 sums_c = _mm_castsi128_ps(_mm_madd_epi16(c, coefficients));
  const __m128 sums_d = _mm_castsi128_ps(_mm_madd_epi16(d, coefficients));
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(sums_c, sums_d, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(sums_c, sums_d, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(128)), 8);
}

// Sum of the 2 x 2 block of pixels 0, 1 (in the 16-bit lanes of a and b) over both rows.
inline __m128i block_sum(__m128i a, __m128i b) {
  const __m128i rows = _mm_add_epi16(a, b);
  return _mm_add_epi16(rows, _mm_srli_si128(rows, 8));
}
#endif

// Rows 2cy and 2cy + 1 of the picture into their luma rows and chroma row cy.
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t w,
                      std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i u_coefficients = _mm_setr_epi16(112, -87, -26, 0, 112, -87, -26, 0);
  const __m128i v_coefficients = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);
  const __m128i minus_128 = _mm_set1_epi16(-128);
  const __m128i plus_128 = _mm_set1_epi16(128);
  for (; x + 8 <= w; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x * 4 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x * 4 + 16));
    const __m128i a0l = _mm_unpacklo_epi8(a0, zero), a0h = _mm_unpackhi_epi8(a0, zero);
    const __m128i a1l = _mm_unpacklo_epi8(a1, zero), a1h = _mm_unpackhi_epi8(a1, zero);
    const __m128i b0l = _mm_unpacklo_epi8(b0, zero), b0h = _mm_unpackhi_epi8(b0, zero);
    const __m128i b1l = _mm_unpacklo_epi8(b1, zero), b1h = _mm_unpackhi_epi8(b1, zero);

    const __m128i top_y = _mm_packs_epi32(luma4(a0l, a0h), luma4(a1l, a1h));
    const __m128i bottom_y = _mm_packs_epi32(luma4(b0l, b0h), luma4(b1l, b1h));
    const __m128i both_y = _mm_packus_epi16(top_y, bottom_y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + x), both_y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + x), _mm_srli_si128(both_y, 8));

    // Block means, two blocks per register: (0, 1) and (2, 3).
    const __m128i c =
        _mm_srli_epi16(_mm_unpacklo_epi64(block_sum(a0l, b0l), block_sum(a0h, b0h)), 2);
    const __m128i d =
        _mm_srli_epi16(_mm_unpacklo_epi64(block_sum(a1l, b1l), block_sum(a1h, b1h)), 2);
    const __m128i u = chroma4(c, d, u_coefficients);
    const __m128i v = chroma4(c, d, v_coefficients);
    const __m128i uv_planar = _mm_packs_epi32(u, v);  // u0..u3 v0..v3
    __m128i uv_pairs = _mm_unpacklo_epi16(uv_planar, _mm_srli_si128(uv_planar, 8));
    uv_pairs = _mm_add_epi16(_mm_max_epi16(uv_pairs, minus_128), plus_128);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv_pairs, zero));
  }
#endif
  for (; x < w; x += 2) {
    y_top[x] = luma(top + x * 4);
    y_top[x + 1] = luma(top + x * 4 + 4);
    y_bottom[x] = luma(bottom + x * 4);
    y_bottom[x + 1] = luma(bottom + x * 4 + 4);
    chroma_pair(top + x * 4, bottom + x * 4, uv + x);
  }
}

}  // namespace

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
  const std::uint32_t chroma_rows = h / 2;
  workers = std::clamp(workers, 1U, 4U);
  const std::uint32_t per_worker = std::max(1U, (chroma_rows + workers - 1) / workers);
  const unsigned used = (chroma_rows + per_worker - 1) / per_worker;
  const std::size_t pitch = std::size_t{w} * 4;
  std::uint8_t* const luma_plane = dst.data();
  std::uint8_t* const chroma_plane = dst.data() + pixels;
  run_parallel(used, [&](unsigned k) {
    const std::uint32_t begin = k * per_worker;
    const std::uint32_t end = std::min(begin + per_worker, chroma_rows);
    for (std::uint32_t cy = begin; cy < end; ++cy) {
      const std::size_t y = std::size_t{cy} * 2;
      convert_row_pair(bgra.data() + y * pitch, bgra.data() + (y + 1) * pitch, w,
                       luma_plane + y * w, luma_plane + (y + 1) * w,
                       chroma_plane + cy * std::size_t{w});
    }
  });
}

}  // namespace kestrin::capture
