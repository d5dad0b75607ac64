// AVX2 row kernels. Each function carries its target attribute, so the file builds for the
// baseline processor and the dispatch calls them only where the processor has AVX2.
#include "capture/convert_rows.h"

#if defined(KESTRIN_HAVE_AVX2_PATH)
#include <immintrin.h>
// Helpers that use AVX2 intrinsics need the attribute too, because the compiler inlines those
// intrinsics only into functions built for that target.
#define KESTRIN_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrin::capture::rows {

#if defined(KESTRIN_HAVE_AVX2_PATH)

namespace {

// Truncating division of 16-bit sums by a constant. N = 1 is split off because its multiplier,
// 65536, does not fit 16 bits. For N = 3 the multiplier is 21846: a sum of 764 gives 16690344 >>
// 16 = 254, the same as 764 / 3.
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

// Averages eight output pixels per turn by adding whole registers loaded at each tap offset. Each
// load covers columns x + offsets[k] to x + offsets[k] + 7, so the rows must hold count +
// offsets[k] pixels for every k, and nothing beyond that is read.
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
        // Bytes are widened to 16 bits before adding; nine taps reach at most 9 x 255 = 2295, so a
        // lane cannot overflow.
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
  // Up to seven pixels remain, and the plain kernel continues at the same x with unshifted
  // pointers.
  span_means_plain<NY, NX>(rows, offsets, x, count, out);
}

// Turns 16 source pixels per row into 8 output pixels: a holds the first eight, b the next eight.
// Rows are summed first and neighbouring columns joined once afterwards, so the pairing costs the
// same for one row or three.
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

// Works out both span classes from one set of sums. The S columns they share are added once, the
// extra column is kept apart in last_lo and last_hi, and only the larger mean includes it. With NY
// = 2 and S = 2, the small mean divides by 4 and the big one by 6.
template <int NY, int S>
KESTRIN_AVX2 void span_pair_avx2(Rows rows, std::uint32_t count, std::uint8_t* out_small,
                                 std::uint8_t* out_big) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(kOpaque));
  std::uint32_t x = 0;
  // The bound is count although out_small gets count + 1 pixels: the last load, at offset S, then
  // ends at column count + S - 1, the last one the big spans need.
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
  // This call is needed even when count is a multiple of 8, because out_small[count] is still to
  // be written.
  span_pair_plain<NY, S>(rows, x, count, out_small, out_big);
}

// Draws two periods per turn, one in each 128-bit lane, so 2q output pixels come from 2p source
// columns. sw is needed only to keep the 16-byte loads inside the row.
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
  // Picks dwords 0 to 2 and 4 to 6, the three drawn pixels of each lane; the last two entries are
  // filler that is not stored.
  const __m256i three_of_each_lane = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const std::uint32_t p = period.p;
  const std::uint32_t q = period.q;
  std::uint32_t u = 0;
  // Both u and x must have room for a turn. With p = 3, q = 2, sw = 12 and dw = 8, the turn at x =
  // 0 runs, but at x = 6 the upper load would need 6 + 3 + 4 = 13 columns, so drawn columns 4 to 7
  // go to the plain kernel.
  std::uint32_t x = 0;
  // One period per 128-bit lane; the upper lane reads 16 bytes from column x + p.
  for (; u + 2 * q <= dw && x + p + 4 <= sw; u += 2 * q, x += 2 * p) {
    __m256i lo = zero;
    __m256i hi = zero;
    for (int i = 0; i < NY; ++i) {
      // The two lanes are loaded separately because the second period starts p columns on, which
      // for p = 3 is 12 bytes and not a full lane.
      const std::uint8_t* at = rows[i] + std::size_t{x} * 4;
      const __m256i px = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + p * 4)), 1);
      const __m256i a = _mm256_shuffle_epi8(px, first);
      // A mask byte of 0x80 makes the shuffle write zero, so a drawn column with a single tap adds
      // nothing here and its sum stays that of one pixel per row.
      const __m256i b = _mm256_shuffle_epi8(px, second);
      lo = _mm256_add_epi16(
          lo, _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero)));
      hi = _mm256_add_epi16(
          hi, _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero)));
    }
    // Lanes of one register divide by different counts, so the sums are doubled to suit the
    // reciprocal16_doubled multipliers. For a count of 1 the multiplier is 32768, and 2s x 32768
    // >> 16 gives s back.
    lo = _mm256_mulhi_epu16(_mm256_add_epi16(lo, lo), divide_lo);
    hi = _mm256_mulhi_epu16(_mm256_add_epi16(hi, hi), divide_hi);
    const __m256i px = _mm256_or_si256(_mm256_packus_epi16(lo, hi), opaque);
    std::uint8_t* to = out + std::size_t{u} * 4;
    if (q == 2) {
      // Each lane has only its low two pixels drawn; the permute brings these two halves together
      // as four pixels in order.
      const __m256i both = _mm256_permute4x64_epi64(px, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
    } else {
      const __m256i both = _mm256_permutevar8x32_epi32(px, three_of_each_lane);
      // Six pixels are stored as 16 + 8 bytes, since a full 32-byte store would run past the sixth
      // and could pass the end of the row.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(both));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(both, 1));
    }
  }
  periodic_plain<NY>(rows, period, u, dw, out);
}

// The indexes count pixels from the start of buffer, and the scale of 4 turns them into bytes. The
// gather reads them as signed 32-bit values, so they must stay below 2^31. Alpha is copied as it
// stands, as in pick_plain.
KESTRIN_AVX2 void pick_avx2(const std::uint8_t* buffer, const std::uint32_t* index,
                            std::uint32_t count, std::uint8_t* out) {
  std::uint32_t u = 0;
  for (; u + 8 <= count; u += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + u));
    const __m256i px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(buffer), at, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{u} * 4), px);
  }
  // buffer is not advanced with the other two pointers because the indexes are absolute.
  pick_plain(buffer, index + u, count - u, out + std::size_t{u} * 4);
}

// Luma of the 8 pixels of one register as 32-bit lanes in order.
KESTRIN_AVX2 inline __m256i luma8(__m256i px, __m256i zero) {
  // The multiply-add leaves 16B + 157G and 47R in neighbouring 32-bit lanes, with alpha weighted
  // 0. The full sum can reach 56100, too large for a signed 16-bit lane, so the work stays in 32
  // bits until the shift.
  const __m256i coefficients =
      _mm256_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0);
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coefficients);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coefficients);
  // The horizontal add joins the two halves of each pixel; lo has pixels 0, 1 | 4, 5 and hi has 2,
  // 3 | 6, 7, so the result is already in order.
  const __m256i sum = _mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(128));
  return _mm256_add_epi32(_mm256_srli_epi32(sum, 8), _mm256_set1_epi32(16));
}

// Block means of the 4 blocks under 8 pixels of two rows, as (B, G, R, A) 16-bit lanes:
// blocks 0, 1 | 2, 3.
KESTRIN_AVX2 inline __m256i block_means(__m256i a, __m256i b, __m256i zero) {
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  // The low halves bring together pixels 0 and 2 of a lane, the high halves 1 and 3; adding them
  // gives blocks 0 + 1 and 2 + 3.
  const __m256i sums =
      _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  return _mm256_srli_epi16(sums, 2);
}

// Converts 16 columns per turn into 16 luma bytes for each row and 8 interleaved chroma pairs.
// What is left goes to the SSE2 version and from there to the plain one: with w = 30, columns 0 to
// 15 are done here, 16 to 23 by SSE2 and 24 to 29 by plain code.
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
    // The pack leaves top 0-7, bottom 0-7 | top 8-15, bottom 8-15; swapping the middle quarters
    // gives one whole row per lane.
    const __m256i both_y = _mm256_permute4x64_epi64(_mm256_packus_epi16(top_y, bottom_y), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), _mm256_castsi256_si128(both_y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), _mm256_extracti128_si256(both_y, 1));

    const __m256i c = block_means(a0, b0, zero);  // blocks 0, 1 | 2, 3
    const __m256i d = block_means(a1, b1, zero);  // blocks 4, 5 | 6, 7
    // The shift must be arithmetic because these sums can be negative, and it rounds down just as
    // the plain version's does.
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
    // Interleaving the register with its own upper half gives u0 v0 u1 v1 u4 v4 u5 v5 in the lower
    // lane and the pairs 2, 3, 6, 7 in the upper.
    __m256i pairs = _mm256_unpacklo_epi16(planar, _mm256_srli_si256(planar, 8));
    // The lower limit is applied before 128 is added, and the unsigned pack applies the upper one,
    // together matching chroma_byte.
    pairs = _mm256_add_epi16(_mm256_max_epi16(pairs, minus_128), plus_128);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(pairs, pairs), uv_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(bytes));
  }
#if defined(__SSE2__)
  // row_pair_sse2 takes no starting column, so all five pointers move. The chroma offset is x as
  // well: half as many pairs, two bytes each.
  row_pair_sse2(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, w - x, y_top + x,
                y_bottom + x, uv + x);
#else
  row_pair_plain(top, bottom, x, w, y_top, y_bottom, uv);
#endif
}

}  // namespace

// The table is returned without asking the processor; convert_path_available makes that check
// before the path can be chosen.
const Kernels* avx2_kernels() {
  static constexpr Kernels kAvx2 = {KESTRIN_SPAN_TABLE(span_means_avx2),
                                    KESTRIN_PAIR_TABLE(span_pair_avx2),
                                    {halve_avx2<1>, halve_avx2<2>, halve_avx2<3>},
                                    {periodic_avx2<1>, periodic_avx2<2>, periodic_avx2<3>},
                                    pick_avx2,
                                    row_pair_avx2};
  return &kAvx2;
}

#else

// With null here, best_path does not offer AVX2 either, as both depend on the same macro.
const Kernels* avx2_kernels() { return nullptr; }

#endif  // KESTRIN_HAVE_AVX2_PATH

}  // namespace kestrin::capture::rows
