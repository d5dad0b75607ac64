#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/image.h"
#include "base/result.h"

// The program's own icon: square PNG images of the logo embedded in the program, turned into
// one RGBA image at the system's large-icon size for the windows and the tray.
namespace kestrin::context {

struct IconImage {
  std::uint32_t size = 0;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// The embedded images, smallest first; empty in a build without them.
std::span<const IconImage> embedded_icon_images();

// 32 px, times the desktop's integer scale (GDK_SCALE) where it sets one.
std::uint32_t system_large_icon_size();

// The image closest to size (the same size, else the smallest larger one, else the largest),
// decoded and scaled to size × size when it differs.
Result<RgbaImage> load_icon_at_size(std::span<const IconImage> images, std::uint32_t size);

// The embedded icon at the system's large-icon size. Its failure leaves the program without
// an icon of its own; the caller drops it.
Result<RgbaImage> load_default_window_icon();

// A colour image with no alpha of its own (every alpha byte 0) takes it from its mask: 255
// where the mask pixel's first byte is 0 (an opaque point), else 0, for the pixels both have.
// Colours with any alpha keep it and the mask is not looked at. Both 4 bytes a pixel.
void apply_icon_mask(std::vector<std::uint8_t>& rgba, std::span<const std::uint8_t> mask);

// One PNG as RGBA, with the mask rule applied: an image without an alpha channel is opaque.
Result<RgbaImage> decode_icon_png(std::span<const std::uint8_t> png);

// Scales with the colours weighted by their alpha: an area average when shrinking, linear
// between pixels when growing.
RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace kestrin::context
