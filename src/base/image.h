#pragma once

#include <cstdint>
#include <vector>

namespace kestrin {

// Pixels as RGBA bytes, 4 a pixel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace kestrin
