#pragma once

#include <cstdint>
#include <span>

namespace kestrin::capture {

// Where a source picture lands inside the output: drawn size and top-left corner.
struct Placement {
  std::uint32_t dw = 0;
  std::uint32_t dh = 0;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  bool operator==(const Placement&) const = default;
};

Placement letterbox_placement(std::uint32_t sw, std::uint32_t sh, std::uint32_t out_w,
                              std::uint32_t out_h);

// Fits an sw x sh BGRA picture (rows `pitch` bytes apart) into out_w x out_h BGRA, keeping
// its aspect ratio, centred on opaque black. Each output pixel is the truncated mean of up
// to 3 x 3 source samples spread over the area it covers. A 0-sized source leaves `dst`
// untouched. Rows missing from a short `src` are treated as if the picture ended there.
void scale_letterbox(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                     std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                     std::uint32_t out_h);
void scale_letterbox(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                     std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                     std::uint32_t out_h, unsigned workers);

// BGRA (rows w x 4 bytes) to NV12 with BT.709 limited-range integer coefficients; w and h
// even. dst holds w x h x 3 / 2 bytes.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> dst);
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> dst, unsigned workers);

// scale_letterbox followed by bgra_to_nv12, the same bytes in one pass: each pair of output
// rows is scaled into a small buffer and converted from there, so the full-size BGRA picture
// is never written. out_w and out_h even; dst holds out_w x out_h x 3 / 2 bytes. A 0-sized
// source leaves `dst` untouched.
void scale_to_nv12(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                   std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                   std::uint32_t out_h);
void scale_to_nv12(std::span<const std::uint8_t> src, std::uint32_t pitch, std::uint32_t sw,
                   std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t out_w,
                   std::uint32_t out_h, unsigned workers);

// Threads each pass is spread over: the processor count, at most 4, and 2 when the system
// reports none.
unsigned worker_count();
unsigned worker_count_for(long processors);

// Instruction sets the passes can run on; every path gives the same bytes. The best one the
// processor has is used unless a test or benchmark picks another.
enum class ConvertPath { portable, sse2, avx2 };
bool convert_path_available(ConvertPath path);
// Process-wide; a path the processor lacks is refused (returns false).
bool set_convert_path(ConvertPath path);
ConvertPath convert_path();

}  // namespace kestrin::capture
