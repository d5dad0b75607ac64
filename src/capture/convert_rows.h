#pragma once

// The row kernels the scaler and the NV12 converter are built from: the plain versions here
// (convert_rows.cpp), which the vector versions (convert_rows_sse2.cpp, convert_rows_avx2.cpp)
// use for their last few pixels, and the tables convert_dispatch.cpp chooses from. Every
// version of a kernel gives the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRIN_HAVE_AVX2_PATH 1
#endif

namespace kestrin::capture::rows {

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

inline constexpr std::uint32_t kOpaque = 0xFF000000U;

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
                std::uint8_t* out);

// Rows 2cy and 2cy + 1 into their luma rows and chroma row cy, from column `from` (even).
void row_pair_plain(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t from,
                    std::uint32_t w, std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv);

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

// The kernel tables; absent where this build has no such instruction set.
const Kernels& portable_kernels();
const Kernels* sse2_kernels();
const Kernels* avx2_kernels();

#if defined(__SSE2__)
// The SSE2 pair of rows, which the AVX2 one finishes its rows with.
void row_pair_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t w,
                   std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv);
#endif

}  // namespace kestrin::capture::rows
