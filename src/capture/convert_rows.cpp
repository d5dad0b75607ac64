/*
 * Computes scaled pixels and the BGRA to NV12 conversion in plain integer code, with no vector
 * instructions. The header's templates are wrapped so that their starting column is 0 and their
 * signatures fit the kernel table. pick_plain and row_pair_plain are reached two ways: through a
 * table, or from a vector kernel that hands over the columns left after its last full register.
 */
#include "capture/convert_rows.h"

#include <cstring>

namespace kestrin::capture::rows {
namespace {

// The weights sum to 220, so black gives 16 and white gives ((56100 + 128) >> 8) + 16 = 235.
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47U * p[2] + 157U * p[1] + 16U * p[0] + 128U) >> 8) + 16U);
}

inline std::uint8_t chroma_byte(std::int32_t value) {
  if (value < -127) value = -128;
  value += 128;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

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

}  // namespace

void pick_plain(const std::uint8_t* buffer, const std::uint32_t* index, std::uint32_t count,
                std::uint8_t* out) {
  for (std::uint32_t u = 0; u < count; ++u) {
    std::memcpy(out + std::size_t{u} * 4, buffer + std::size_t{index[u]} * 4, 4);
  }
}

// Rows 2cy and 2cy + 1 into their luma rows and chroma row cy, from column `from` (even).
void row_pair_plain(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t from,
                    std::uint32_t w, std::uint8_t* y_top, std::uint8_t* y_bottom,
                    std::uint8_t* uv) {
  // Two columns are written per turn, so an odd w would write one past the end.
  for (std::uint32_t x = from; x < w; x += 2) {
    const std::uint8_t* a = top + std::size_t{x} * 4;
    const std::uint8_t* b = bottom + std::size_t{x} * 4;
    y_top[x] = luma(a);
    y_top[x + 1] = luma(a + 4);
    y_bottom[x] = luma(b);
    y_bottom[x + 1] = luma(b + 4);
    // The block mean is truncated before the weights are applied, and the vector versions must do
    // the same to match. A white block gives u = -127 >> 8 = -1, stored as 127, and v = 0, stored
    // as 128.
    const std::int32_t bm = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const std::int32_t gm = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const std::int32_t rm = (a[2] + a[6] + b[2] + b[6]) >> 2;
    uv[x] = chroma_byte((112 * bm - 87 * gm - 26 * rm + 128) >> 8);
    uv[x + 1] = chroma_byte((112 * rm - 102 * gm - 10 * bm + 128) >> 8);
  }
}

// The periodic entries are null here, so a caller has to test them before calling.
const Kernels& portable_kernels() {
  static constexpr Kernels kPortable = {KESTRIN_SPAN_TABLE(span_means_portable),
                                        KESTRIN_PAIR_TABLE(span_pair_portable),
                                        {halve_portable<1>, halve_portable<2>, halve_portable<3>},
                                        {nullptr, nullptr, nullptr},
                                        pick_plain,
                                        row_pair_portable};
  return kPortable;
}

}  // namespace kestrin::capture::rows
