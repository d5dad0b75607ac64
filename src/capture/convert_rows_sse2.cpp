// SSE2 row kernels: x86-64 always has them, so they need no target attribute.
#include "capture/convert_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrin::capture::rows {

#if defined(__SSE2__)

namespace {

// The shift and the multiplication both truncate, as integer division does. For N = 6 the
// multiplier is 10923, and a sum of 1529 gives 16701267 >> 16 = 254, equal to 1529 / 6. The split
// must cover N = 1, which reciprocal16 is not checked for.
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

// Handles four output pixels per turn, with one unaligned load for each row and tap. The 1 x 1
// case adds a single pixel to zero and divides by 1, so it comes down to a copy with alpha forced
// to 255.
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
    // The alpha bytes were averaged along with the colours; the OR overrides that result with 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4),
                     _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
  }
  span_means_plain<NY, NX>(rows, offsets, x, count, out);
}

// The columns common to both spans are summed once in lo and hi. The last column is held
// separately, because adding it straight in would spoil the sums the small mean still needs.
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
  // With count 0 the loop does not run, yet this still writes out_small[0], since the smaller
  // class has one more pixel than the larger.
  span_pair_plain<NY, S>(rows, x, count, out_small, out_big);
}

// Reads 32 bytes per row for 16 bytes of output. Each turn ends at source column 2j + 7, which is
// below 2 x count, so the loads stay within the pixels being averaged.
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
    // A 128-bit pack keeps outputs 0 to 3 in order, so no permute has to follow.
    const __m128i px = _mm_packus_epi16(divide_sse2<2 * NY>(a), divide_sse2<2 * NY>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{j} * 4),
                     _mm_or_si128(px, opaque));
  }
  halve_plain<NY>(rows, j, count, out);
}

// Luma of 4 pixels (as 16-bit lanes in lo: pixels 0, 1; hi: pixels 2, 3) as 32-bit lanes.
inline __m128i luma4(__m128i lo, __m128i hi) {
  // Each pixel becomes two 32-bit partial sums, 16B + 157G and 47R, which still have to be added
  // together.
  const __m128i coefficients = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  const __m128 sums_lo = _mm_castsi128_ps(_mm_madd_epi16(lo, coefficients));
  const __m128 sums_hi = _mm_castsi128_ps(_mm_madd_epi16(hi, coefficients));
  // SSE2 has no horizontal add, so the even and odd partial sums of both registers are gathered
  // with a float shuffle. The casts only relabel the bits; no value is converted.
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(sums_lo, sums_hi, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(sums_lo, sums_hi, _MM_SHUFFLE(3, 1, 3, 1)));
  // A pure blue pixel (255, 0, 0) has the sum 4080; with 128 added and shifted it gives 16, and
  // the offset makes it 32.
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
  // Adding 128 and shifting with sign rounds to the nearest, downwards for negatives. For v of a
  // pure blue block, (-2550 + 128) >> 8 is -10, which ends up stored as 118.
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(128)), 8);
}

// Sum of the 2 x 2 block of pixels 0, 1 (in the 16-bit lanes of a and b) over both rows.
inline __m128i block_sum(__m128i a, __m128i b) {
  // Only the low four lanes of the result hold the block sum, at most 4 x 255 = 1020. The upper
  // ones hold one column alone, so callers keep just the low half.
  const __m128i rows = _mm_add_epi16(a, b);
  return _mm_add_epi16(rows, _mm_srli_si128(rows, 8));
}

}  // namespace

// Stands outside the unnamed namespace because the AVX2 version calls it for its leftover columns.
// Any even w works: below 8 the loop is skipped and the plain version does the whole row.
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

    // The signed pack to 16 bits loses nothing, as luma lies between 16 and 235.
    const __m128i top_y = _mm_packs_epi32(luma4(a0l, a0h), luma4(a1l, a1h));
    const __m128i bottom_y = _mm_packs_epi32(luma4(b0l, b0h), luma4(b1l, b1h));
    const __m128i both_y = _mm_packus_epi16(top_y, bottom_y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + x), both_y);
    // The lower eight bytes of both_y are the top row and the upper eight the bottom row, hence
    // the shift before the second store.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + x), _mm_srli_si128(both_y, 8));

    // Block means, two blocks per register: (0, 1) and (2, 3).
    const __m128i c =
        _mm_srli_epi16(_mm_unpacklo_epi64(block_sum(a0l, b0l), block_sum(a0h, b0h)), 2);
    // The shift by 2 turns sums into truncated means before any weighting; keeping the fraction
    // would give other bytes than row_pair_plain.
    const __m128i d =
        _mm_srli_epi16(_mm_unpacklo_epi64(block_sum(a1l, b1l), block_sum(a1h, b1h)), 2);
    const __m128i u = chroma4(c, d, u_coefficients);
    const __m128i v = chroma4(c, d, v_coefficients);
    const __m128i uv_planar = _mm_packs_epi32(u, v);  // u0..u3 v0..v3
    // Pairing the register with its upper half turns u0..u3 v0..v3 into u0 v0 u1 v1 and so on, the
    // order NV12 stores.
    __m128i uv_pairs = _mm_unpacklo_epi16(uv_planar, _mm_srli_si128(uv_planar, 8));
    // Once -128 is the floor, adding 128 cannot leave a negative lane, and the unsigned pack caps
    // the top at 255.
    uv_pairs = _mm_add_epi16(_mm_max_epi16(uv_pairs, minus_128), plus_128);
    // Eight columns make four chroma pairs, so just eight bytes are written.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv_pairs, zero));
  }
  // Here the pointers stay at the row start and x is passed instead, unlike the call into this
  // function from the AVX2 version.
  row_pair_plain(top, bottom, x, w, y_top, y_bottom, uv);
}

// The periodic entries are null and pick_plain is used directly, because SSE2 has neither a byte
// shuffle nor a gather.
const Kernels* sse2_kernels() {
  static constexpr Kernels kSse2 = {KESTRIN_SPAN_TABLE(span_means_sse2),
                                    KESTRIN_PAIR_TABLE(span_pair_sse2),
                                    {halve_sse2<1>, halve_sse2<2>, halve_sse2<3>},
                                    {nullptr, nullptr, nullptr},
                                    pick_plain,
                                    row_pair_sse2};
  return &kSse2;
}

#else

// Null makes convert_path_available refuse this path and chosen_kernels fall back to the portable
// table.
const Kernels* sse2_kernels() { return nullptr; }

#endif  // __SSE2__

}  // namespace kestrin::capture::rows
