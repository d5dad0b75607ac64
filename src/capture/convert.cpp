#include "capture/convert.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "base/thread.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTRIN_HAVE_AVX2_PATH 1
#define KESTRIN_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrin::capture {
namespace {

// floor(s / n) for every sum s <= 9 x 255 and n in 2..9 is the high half of s x this, which
// is what the vector paths multiply by.
constexpr std::uint32_t reciprocal16(std::uint32_t n) { return (65536 + n - 1) / n; }
static_assert([] {
  for (std::uint32_t n = 2; n <= 9; ++n) {
    for (std::uint32_t s = 0; s <= 9 * 255; ++s) {
      if ((s * reciprocal16(n)) >> 16 != s / n) return false;
    }
  }
  return true;
}());

constexpr bool power_of_two(std::uint32_t n) { return (n & (n - 1)) == 0; }
constexpr int log2_of(std::uint32_t n) { return n <= 1 ? 0 : 1 + log2_of(n / 2); }

constexpr std::uint32_t kOpaque = 0xFF000000U;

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
// Row kernels. Every kernel exists as plain code, which the vector versions use for their
// last few pixels, and as SSE2 and AVX2 code giving the same bytes.

using Rows = const std::uint8_t* const*;

// out[x] = the mean of rows[0..NY) at columns x + offsets[0..NX), B, G, R truncated, A 255,
// for x in [from, count).
template <int NY, int NX>
void span_means_plain(Rows rows, const std::uint32_t* offsets, std::uint32_t from,
                      std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t x = from; x < count; ++x) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      std::uint32_t sum = 0;
      for (int i = 0; i < NY; ++i) {
        for (int k = 0; k < NX; ++k) sum += rows[i][(std::size_t{x} + offsets[k]) * 4 + c];
      }
      out[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(sum / (NY * NX));
    }
    out[std::size_t{x} * 4 + 3] = 255;
  }
}

// Both classes of a picture whose spans are S and S + 1 (at most 3, so every column of the
// span is a tap): out_small[x] over columns x .. x + S - 1 for x < count + 1, out_big[x]
// over x .. x + S for x < count, from `from` on.
template <int NY, int S>
void span_pair_plain(Rows rows, std::uint32_t from, std::uint32_t count, std::uint8_t* out_small,
                     std::uint8_t* out_big) {
  static constexpr std::uint32_t kOffsets[3] = {0, 1, 2};
  span_means_plain<NY, S>(rows, kOffsets, from, count + 1, out_small);
  span_means_plain<NY, S + 1>(rows, kOffsets, from, count, out_big);
}

// out[j] = the mean of rows[0..NY) at columns 2j and 2j + 1, for j in [from, count).
template <int NY>
void halve_plain(Rows rows, std::uint32_t from, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t j = from; j < count; ++j) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      std::uint32_t sum = 0;
      for (int i = 0; i < NY; ++i) {
        sum += rows[i][std::size_t{j} * 8 + c] + rows[i][std::size_t{j} * 8 + 4 + c];
      }
      out[std::size_t{j} * 4 + c] = static_cast<std::uint8_t>(sum / (NY * 2));
    }
    out[std::size_t{j} * 4 + 3] = 255;
  }
}

void pick_plain(const std::uint8_t* buffer, const std::uint32_t* index, std::uint32_t count,
                std::uint8_t* out) {
  for (std::uint32_t u = 0; u < count; ++u) {
    std::memcpy(out + std::size_t{u} * 4, buffer + std::size_t{index[u]} * 4, 4);
  }
}

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47U * p[2] + 157U * p[1] + 16U * p[0] + 128U) >> 8) + 16U);
}

inline std::uint8_t chroma_byte(std::int32_t value) {
  if (value < -127) value = -128;
  value += 128;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

// Rows 2cy and 2cy + 1 into their luma rows and chroma row cy, from column `from` (even).
void row_pair_plain(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t from,
                    std::uint32_t w, std::uint8_t* y_top, std::uint8_t* y_bottom,
                    std::uint8_t* uv) {
  for (std::uint32_t x = from; x < w; x += 2) {
    const std::uint8_t* a = top + std::size_t{x} * 4;
    const std::uint8_t* b = bottom + std::size_t{x} * 4;
    y_top[x] = luma(a);
    y_top[x + 1] = luma(a + 4);
    y_bottom[x] = luma(b);
    y_bottom[x + 1] = luma(b + 4);
    const std::int32_t bm = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const std::int32_t gm = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const std::int32_t rm = (a[2] + a[6] + b[2] + b[6]) >> 2;
    uv[x] = chroma_byte((112 * bm - 87 * gm - 26 * rm + 128) >> 8);
    uv[x + 1] = chroma_byte((112 * rm - 102 * gm - 10 * bm + 128) >> 8);
  }
}

// floor(s / n) for n in 1..9 is also the high half of 2s x ceil(65536 / 2n), whose
// multiplier fits 16 bits even for n = 1: the kernels that divide lanes by different counts.
constexpr std::uint32_t reciprocal16_doubled(std::uint32_t n) {
  return (65536 + 2 * n - 1) / (2 * n);
}
static_assert([] {
  for (std::uint32_t n = 1; n <= 9; ++n) {
    for (std::uint32_t s = 0; s <= 9 * 255; ++s) {
      if ((2 * s * reciprocal16_doubled(n)) >> 16 != s / n) return false;
    }
  }
  return true;
}());

// A column pattern that repeats: every q drawn columns cover p source columns (q 2 or 3,
// q < p <= 4), drawn column j of a period being the mean of span[j] source columns from
// first[j] on. Byte shuffles then build a whole period from one 16-byte load.
struct Period {
  std::uint32_t p = 0;
  std::uint32_t q = 0;
  std::array<std::uint32_t, 3> first{};
  std::array<std::uint32_t, 3> span{};
  std::array<std::uint8_t, 32> first_tap{};   // shuffle masks, the same in both 128-bit lanes
  std::array<std::uint8_t, 32> second_tap{};  // 0x80 where a column has one tap only
  // Per sampled row count, per 16-bit lane: multipliers of drawn columns 0, 1 (lo) and 2, 3
  // (hi) of each lane's period.
  std::array<std::array<std::uint16_t, 16>, 3> divide_lo{};
  std::array<std::array<std::uint16_t, 16>, 3> divide_hi{};
};

// Drawn columns [from, dw) of a periodic row.
template <int NY>
void periodic_plain(Rows rows, const Period& period, std::uint32_t from, std::uint32_t dw,
                    std::uint8_t* out) {
  for (std::uint32_t u = from; u < dw; ++u) {
    const std::uint32_t j = u % period.q;
    const std::size_t v = std::size_t{u / period.q} * period.p + period.first[j];
    for (std::uint32_t c = 0; c < 3; ++c) {
      std::uint32_t sum = 0;
      for (int i = 0; i < NY; ++i) {
        for (std::uint32_t k = 0; k < period.span[j]; ++k) sum += rows[i][(v + k) * 4 + c];
      }
      out[std::size_t{u} * 4 + c] = static_cast<std::uint8_t>(sum / (NY * period.span[j]));
    }
    out[std::size_t{u} * 4 + 3] = 255;
  }
}

#if defined(__SSE2__)

template <int N>
inline __m128i divide_sse2(__m128i sums) {
  if constexpr (N == 1) {
    return sums;
  } else if constexpr (power_of_two(N)) {
    return _mm_srli_epi16(sums, log2_of(N));
  } else {
    return _mm_mulhi_epu16(sums, _mm_set1_epi16(static_cast<short>(reciprocal16(N))));
  }
}

template <int NY, int NX>
void span_means_sse2(Rows rows, const std::uint32_t* offsets, std::uint32_t count,
                     std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t x = 0;
  for (; x + 4 <= count; x += 4) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (int i = 0; i < NY; ++i) {
      for (int k = 0; k < NX; ++k) {
        const __m128i px = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(rows[i] + (std::size_t{x} + offsets[k]) * 4));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(px, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(px, zero));
      }
    }
    lo = divide_sse2<NY * NX>(lo);
    hi = divide_sse2<NY * NX>(hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4),
                     _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
  }
  span_means_plain<NY, NX>(rows, offsets, x, count, out);
}

template <int NY, int S>
void span_pair_sse2(Rows rows, std::uint32_t count, std::uint8_t* out_small,
                    std::uint8_t* out_big) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t x = 0;
  for (; x + 4 <= count; x += 4) {
    __m128i lo = zero, hi = zero, last_lo = zero, last_hi = zero;
    for (int i = 0; i < NY; ++i) {
      const std::uint8_t* p = rows[i] + std::size_t{x} * 4;
      for (int k = 0; k < S; ++k) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(px, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(px, zero));
      }
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + S * 4));
      last_lo = _mm_add_epi16(last_lo, _mm_unpacklo_epi8(px, zero));
      last_hi = _mm_add_epi16(last_hi, _mm_unpackhi_epi8(px, zero));
    }
    const __m128i small = _mm_packus_epi16(divide_sse2<NY * S>(lo), divide_sse2<NY * S>(hi));
    const __m128i big = _mm_packus_epi16(divide_sse2<NY*(S + 1)>(_mm_add_epi16(lo, last_lo)),
                                         divide_sse2<NY*(S + 1)>(_mm_add_epi16(hi, last_hi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_small + std::size_t{x} * 4),
                     _mm_or_si128(small, opaque));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_big + std::size_t{x} * 4),
                     _mm_or_si128(big, opaque));
  }
  span_pair_plain<NY, S>(rows, x, count, out_small, out_big);
}

template <int NY>
void halve_sse2(Rows rows, std::uint32_t count, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m128i a_lo = zero, a_hi = zero, b_lo = zero, b_hi = zero;
    for (int i = 0; i < NY; ++i) {
      const std::uint8_t* p = rows[i] + std::size_t{j} * 8;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      a_lo = _mm_add_epi16(a_lo, _mm_unpacklo_epi8(a, zero));
      a_hi = _mm_add_epi16(a_hi, _mm_unpackhi_epi8(a, zero));
      b_lo = _mm_add_epi16(b_lo, _mm_unpacklo_epi8(b, zero));
      b_hi = _mm_add_epi16(b_hi, _mm_unpackhi_epi8(b, zero));
    }
    // Pixels 2j and 2j + 1 sit in the two halves of one register: add the halves.
    const __m128i a = _mm_add_epi16(_mm_unpacklo_epi64(a_lo, a_hi), _mm_unpackhi_epi64(a_lo, a_hi));
    const __m128i b = _mm_add_epi16(_mm_unpacklo_epi64(b_lo, b_hi), _mm_unpackhi_epi64(b_lo, b_hi));
    const __m128i px = _mm_packus_epi16(divide_sse2<2 * NY>(a), divide_sse2<2 * NY>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{j} * 4),
                     _mm_or_si128(px, opaque));
  }
  halve_plain<NY>(rows, j, count, out);
}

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

void row_pair_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t w,
                   std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  std::uint32_t x = 0;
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
  row_pair_plain(top, bottom, x, w, y_top, y_bottom, uv);
}

#endif  // __SSE2__

#if defined(KESTRIN_HAVE_AVX2_PATH)

template <int N>
KESTRIN_AVX2 inline __m256i divide_avx2(__m256i sums) {
  if constexpr (N == 1) {
    return sums;
  } else if constexpr (power_of_two(N)) {
    return _mm256_srli_epi16(sums, log2_of(N));
  } else {
    return _mm256_mulhi_epu16(sums, _mm256_set1_epi16(static_cast<short>(reciprocal16(N))));
  }
}

template <int NY, int NX>
KESTRIN_AVX2 void span_means_avx2(Rows rows, const std::uint32_t* offsets, std::uint32_t count,
                                  std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256i lo = zero;
    __m256i hi = zero;
    for (int i = 0; i < NY; ++i) {
      for (int k = 0; k < NX; ++k) {
        const __m256i px = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(rows[i] + (std::size_t{x} + offsets[k]) * 4));
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(px, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(px, zero));
      }
    }
    // Unpacking and packing both stay within 128-bit lanes, so the order comes back intact.
    lo = divide_avx2<NY * NX>(lo);
    hi = divide_avx2<NY * NX>(hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4),
                        _mm256_or_si256(_mm256_packus_epi16(lo, hi), opaque));
  }
  span_means_plain<NY, NX>(rows, offsets, x, count, out);
}

template <int NY>
KESTRIN_AVX2 void halve_avx2(Rows rows, std::uint32_t count, std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i a_lo = zero, a_hi = zero, b_lo = zero, b_hi = zero;
    for (int i = 0; i < NY; ++i) {
      const std::uint8_t* p = rows[i] + std::size_t{j} * 8;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      a_lo = _mm256_add_epi16(a_lo, _mm256_unpacklo_epi8(a, zero));
      a_hi = _mm256_add_epi16(a_hi, _mm256_unpackhi_epi8(a, zero));
      b_lo = _mm256_add_epi16(b_lo, _mm256_unpacklo_epi8(b, zero));
      b_hi = _mm256_add_epi16(b_hi, _mm256_unpackhi_epi8(b, zero));
    }
    // Per 128-bit lane, lo holds pixels (0, 1) and hi (2, 3) of that lane's four.
    const __m256i a =
        _mm256_add_epi16(_mm256_unpacklo_epi64(a_lo, a_hi), _mm256_unpackhi_epi64(a_lo, a_hi));
    const __m256i b =
        _mm256_add_epi16(_mm256_unpacklo_epi64(b_lo, b_hi), _mm256_unpackhi_epi64(b_lo, b_hi));
    // a: outputs 0, 1 | 2, 3; b: 4, 5 | 6, 7; the pack interleaves the lanes, the permute
    // puts them back in order.
    __m256i px = _mm256_packus_epi16(divide_avx2<2 * NY>(a), divide_avx2<2 * NY>(b));
    px = _mm256_permute4x64_epi64(px, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{j} * 4),
                        _mm256_or_si256(px, opaque));
  }
  halve_plain<NY>(rows, j, count, out);
}

template <int NY, int S>
KESTRIN_AVX2 void span_pair_avx2(Rows rows, std::uint32_t count, std::uint8_t* out_small,
                                 std::uint8_t* out_big) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256i lo = zero, hi = zero, last_lo = zero, last_hi = zero;
    for (int i = 0; i < NY; ++i) {
      const std::uint8_t* p = rows[i] + std::size_t{x} * 4;
      for (int k = 0; k < S; ++k) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k * 4));
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(px, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(px, zero));
      }
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + S * 4));
      last_lo = _mm256_add_epi16(last_lo, _mm256_unpacklo_epi8(px, zero));
      last_hi = _mm256_add_epi16(last_hi, _mm256_unpackhi_epi8(px, zero));
    }
    const __m256i small = _mm256_packus_epi16(divide_avx2<NY * S>(lo), divide_avx2<NY * S>(hi));
    const __m256i big = _mm256_packus_epi16(divide_avx2<NY*(S + 1)>(_mm256_add_epi16(lo, last_lo)),
                                            divide_avx2<NY*(S + 1)>(_mm256_add_epi16(hi, last_hi)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_small + std::size_t{x} * 4),
                        _mm256_or_si256(small, opaque));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_big + std::size_t{x} * 4),
                        _mm256_or_si256(big, opaque));
  }
  span_pair_plain<NY, S>(rows, x, count, out_small, out_big);
}

template <int NY>
KESTRIN_AVX2 void periodic_avx2(Rows rows, const Period& period, std::uint32_t sw, std::uint32_t dw,
                                std::uint8_t* out) {
  const __m256i first =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(period.first_tap.data()));
  const __m256i second =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(period.second_tap.data()));
  const __m256i divide_lo =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(period.divide_lo[NY - 1].data()));
  const __m256i divide_hi =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(period.divide_hi[NY - 1].data()));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(kOpaque));
  const __m256i three_of_each_lane = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const std::uint32_t p = period.p;
  const std::uint32_t q = period.q;
  std::uint32_t u = 0;
  std::uint32_t x = 0;
  // One period per 128-bit lane; the upper lane reads 16 bytes from column x + p.
  for (; u + 2 * q <= dw && x + p + 4 <= sw; u += 2 * q, x += 2 * p) {
    __m256i lo = zero;
    __m256i hi = zero;
    for (int i = 0; i < NY; ++i) {
      const std::uint8_t* at = rows[i] + std::size_t{x} * 4;
      const __m256i px = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + p * 4)), 1);
      const __m256i a = _mm256_shuffle_epi8(px, first);
      const __m256i b = _mm256_shuffle_epi8(px, second);
      lo = _mm256_add_epi16(
          lo, _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero)));
      hi = _mm256_add_epi16(
          hi, _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero)));
    }
    lo = _mm256_mulhi_epu16(_mm256_add_epi16(lo, lo), divide_lo);
    hi = _mm256_mulhi_epu16(_mm256_add_epi16(hi, hi), divide_hi);
    const __m256i px = _mm256_or_si256(_mm256_packus_epi16(lo, hi), opaque);
    std::uint8_t* to = out + std::size_t{u} * 4;
    if (q == 2) {
      const __m256i both = _mm256_permute4x64_epi64(px, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
    } else {
      const __m256i both = _mm256_permutevar8x32_epi32(px, three_of_each_lane);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(both, 1));
    }
  }
  periodic_plain<NY>(rows, period, u, dw, out);
}

KESTRIN_AVX2 void pick_avx2(const std::uint8_t* buffer, const std::uint32_t* index,
                            std::uint32_t count, std::uint8_t* out) {
  std::uint32_t u = 0;
  for (; u + 8 <= count; u += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + u));
    const __m256i px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(buffer), at, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{u} * 4), px);
  }
  pick_plain(buffer, index + u, count - u, out + std::size_t{u} * 4);
}

// Luma of the 8 pixels of one register as 32-bit lanes in order.
KESTRIN_AVX2 inline __m256i luma8(__m256i px, __m256i zero) {
  const __m256i coefficients =
      _mm256_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0);
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coefficients);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coefficients);
  const __m256i sum = _mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(128));
  return _mm256_add_epi32(_mm256_srli_epi32(sum, 8), _mm256_set1_epi32(16));
}

// Block means of the 4 blocks under 8 pixels of two rows, as (B, G, R, A) 16-bit lanes:
// blocks 0, 1 | 2, 3.
KESTRIN_AVX2 inline __m256i block_means(__m256i a, __m256i b, __m256i zero) {
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  const __m256i sums =
      _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  return _mm256_srli_epi16(sums, 2);
}

KESTRIN_AVX2 void row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                std::uint32_t w, std::uint8_t* y_top, std::uint8_t* y_bottom,
                                std::uint8_t* uv) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i u_coefficients =
      _mm256_setr_epi16(112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0);
  const __m256i v_coefficients =
      _mm256_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0);
  const __m256i minus_128 = _mm256_set1_epi16(-128);
  const __m256i plus_128 = _mm256_set1_epi16(128);
  const __m256i round = _mm256_set1_epi32(128);
  // Dwords 0, 4, 1, 5 of the packed chroma hold pairs 0-1, 2-3, 4-5, 6-7.
  const __m256i uv_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + x * 4));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + x * 4 + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + x * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + x * 4 + 32));

    // 16-bit luma, top 0-3, 8-11 | 4-7, 12-15, put in order and packed to bytes.
    const __m256i top_y =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(luma8(a0, zero), luma8(a1, zero)), 0xD8);
    const __m256i bottom_y =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(luma8(b0, zero), luma8(b1, zero)), 0xD8);
    const __m256i both_y = _mm256_permute4x64_epi64(_mm256_packus_epi16(top_y, bottom_y), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), _mm256_castsi256_si128(both_y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), _mm256_extracti128_si256(both_y, 1));

    const __m256i c = block_means(a0, b0, zero);  // blocks 0, 1 | 2, 3
    const __m256i d = block_means(a1, b1, zero);  // blocks 4, 5 | 6, 7
    const __m256i u =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(c, u_coefficients),
                                                             _mm256_madd_epi16(d, u_coefficients)),
                                           round),
                          8);  // u0 u1 u4 u5 | u2 u3 u6 u7
    const __m256i v =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(c, v_coefficients),
                                                             _mm256_madd_epi16(d, v_coefficients)),
                                           round),
                          8);
    const __m256i planar = _mm256_packs_epi32(u, v);  // u0 u1 u4 u5 v0 v1 v4 v5 | ...
    __m256i pairs = _mm256_unpacklo_epi16(planar, _mm256_srli_si256(planar, 8));
    pairs = _mm256_add_epi16(_mm256_max_epi16(pairs, minus_128), plus_128);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(pairs, pairs), uv_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(bytes));
  }
#if defined(__SSE2__)
  row_pair_sse2(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, w - x, y_top + x,
                y_bottom + x, uv + x);
#else
  row_pair_plain(top, bottom, x, w, y_top, y_bottom, uv);
#endif
}

#endif  // KESTRIN_HAVE_AVX2_PATH

// ---------------------------------------------------------------------------------------
// Kernel tables, one per path.

using SpanMeans = void (*)(Rows, const std::uint32_t*, std::uint32_t, std::uint8_t*);
using SpanPair = void (*)(Rows, std::uint32_t, std::uint8_t*, std::uint8_t*);
using Halve = void (*)(Rows, std::uint32_t, std::uint8_t*);
using Periodic = void (*)(Rows, const Period&, std::uint32_t, std::uint32_t, std::uint8_t*);
using Pick = void (*)(const std::uint8_t*, const std::uint32_t*, std::uint32_t, std::uint8_t*);
using RowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                         std::uint8_t*, std::uint8_t*);

struct Kernels {
  SpanMeans span_means[3][3];  // [rows - 1][taps - 1]
  SpanPair span_pair[3][2];    // [rows - 1][smaller span - 1]
  Halve halve[3];              // [rows - 1]
  Periodic periodic[3];        // [rows - 1]; none where byte shuffles are missing
  Pick pick;
  RowPair row_pair;
};

template <int NY, int NX>
void span_means_portable(Rows rows, const std::uint32_t* offsets, std::uint32_t count,
                         std::uint8_t* out) {
  span_means_plain<NY, NX>(rows, offsets, 0, count, out);
}
template <int NY, int S>
void span_pair_portable(Rows rows, std::uint32_t count, std::uint8_t* out_small,
                        std::uint8_t* out_big) {
  span_pair_plain<NY, S>(rows, 0, count, out_small, out_big);
}
template <int NY>
void halve_portable(Rows rows, std::uint32_t count, std::uint8_t* out) {
  halve_plain<NY>(rows, 0, count, out);
}
void row_pair_portable(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t w,
                       std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  row_pair_plain(top, bottom, 0, w, y_top, y_bottom, uv);
}

#define KESTRIN_SPAN_TABLE(kernel)                                                            \
  {                                                                                           \
    {kernel<1, 1>, kernel<1, 2>, kernel<1, 3>}, {kernel<2, 1>, kernel<2, 2>, kernel<2, 3>}, { \
      kernel<3, 1>, kernel<3, 2>, kernel<3, 3>                                                \
    }                                                                                         \
  }

#define KESTRIN_PAIR_TABLE(kernel)                                                             \
  {                                                                                            \
    {kernel<1, 1>, kernel<1, 2>}, {kernel<2, 1>, kernel<2, 2>}, { kernel<3, 1>, kernel<3, 2> } \
  }

constexpr Kernels kPortable = {KESTRIN_SPAN_TABLE(span_means_portable),
                               KESTRIN_PAIR_TABLE(span_pair_portable),
                               {halve_portable<1>, halve_portable<2>, halve_portable<3>},
                               {nullptr, nullptr, nullptr},
                               pick_plain,
                               row_pair_portable};
#if defined(__SSE2__)
constexpr Kernels kSse2 = {KESTRIN_SPAN_TABLE(span_means_sse2),
                           KESTRIN_PAIR_TABLE(span_pair_sse2),
                           {halve_sse2<1>, halve_sse2<2>, halve_sse2<3>},
                           {nullptr, nullptr, nullptr},
                           pick_plain,
                           row_pair_sse2};
#endif
#if defined(KESTRIN_HAVE_AVX2_PATH)
constexpr Kernels kAvx2 = {KESTRIN_SPAN_TABLE(span_means_avx2),
                           KESTRIN_PAIR_TABLE(span_pair_avx2),
                           {halve_avx2<1>, halve_avx2<2>, halve_avx2<3>},
                           {periodic_avx2<1>, periodic_avx2<2>, periodic_avx2<3>},
                           pick_avx2,
                           row_pair_avx2};
#endif
#undef KESTRIN_SPAN_TABLE
#undef KESTRIN_PAIR_TABLE

ConvertPath best_path() {
#if defined(KESTRIN_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) return ConvertPath::avx2;
#endif
#if defined(__SSE2__)
  return ConvertPath::sse2;
#else
  return ConvertPath::portable;
#endif
}

std::atomic<ConvertPath>& chosen_path() {
  static std::atomic<ConvertPath> path{best_path()};
  return path;
}

const Kernels& kernels() {
  switch (chosen_path().load(std::memory_order_relaxed)) {
#if defined(KESTRIN_HAVE_AVX2_PATH)
    case ConvertPath::avx2:
      return kAvx2;
#endif
#if defined(__SSE2__)
    case ConvertPath::sse2:
      return kSse2;
#endif
    default:
      return kPortable;
  }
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

unsigned worker_count() { return worker_count_for(sysconf(_SC_NPROCESSORS_ONLN)); }

bool convert_path_available(ConvertPath path) {
  switch (path) {
    case ConvertPath::portable:
      return true;
    case ConvertPath::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case ConvertPath::avx2:
      return best_path() == ConvertPath::avx2;
  }
  return false;
}

bool set_convert_path(ConvertPath path) {
  if (!convert_path_available(path)) return false;
  chosen_path().store(path);
  return true;
}

ConvertPath convert_path() { return chosen_path().load(); }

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

  const Kernels& k = kernels();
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
  const Kernels& k = kernels();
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

  const Kernels& k = kernels();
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
