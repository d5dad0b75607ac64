#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::capture {

// Scales 4-byte pixels by area averaging: every target pixel is the mean of the source area
// it covers, fractional edges weighted by their share. Enlarging repeats source pixels.
// The channels are averaged independently; premultiply colour by alpha first where alpha
// matters. Returns dst_w x dst_h tightly packed pixels; empty for an empty source or target.
std::vector<std::uint8_t> scale_area_average(const std::uint8_t* src, std::uint32_t src_w,
                                             std::uint32_t src_h, std::size_t src_pitch,
                                             std::uint32_t dst_w, std::uint32_t dst_h);

}  // namespace kestrin::capture
