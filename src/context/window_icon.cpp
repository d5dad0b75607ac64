/*
 * Turns PNG images into a square RGBA icon of a requested size. The path runs from picking the
 * best image, through decoding it with libpng and settling its alpha by the mask rule, to scaling
 * it in two passes, first across and then down. Between these steps pixels are 8-bit RGBA, four
 * bytes each, in rows without padding. Failures in picking or decoding come back as error results.
 */
#include "context/window_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrin::context {
namespace {

constexpr std::uint32_t kDefaultIconSize = 32;
// Bounds both the size a caller may ask for and the size a PNG may declare, so a decoded image
// takes at most 1024 * 1024 * 4 bytes.
constexpr std::uint32_t kMaxIconSize = 1024;

struct Tap {
  std::uint32_t index;
  float weight;
};

// For each output position, the input positions that make it and their weights (sum 1).
std::vector<std::vector<Tap>> resample_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<std::vector<Tap>> taps(out);
  const double scale = double(in) / double(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    if (scale > 1.0) {
      // Shrinking: output i covers the input span from begin to end, and each input pixel weighs
      // its share of that span. From 3 to 2 the scale is 1.5, so output 0 takes pixel 0 at 2/3 and
      // pixel 1 at 1/3.
      const double begin = i * scale, end = (i + 1) * scale;
      for (auto j = std::uint32_t(begin); j < in && j < end; ++j) {
        const double covered = std::min<double>(end, j + 1) - std::max<double>(begin, j);
        if (covered > 0) taps[i].push_back({j, float(covered / scale)});
      }
    } else {
      // Growing: the halves line up pixel centres. From 2 to 4, output 0 has centre -0.25, so
      // floor is -1 and t is 0.75; both taps clamp to pixel 0, which repeats the edge instead of
      // reading outside the image.
      const double centre = (i + 0.5) * scale - 0.5;
      const double floor = std::floor(centre);
      const float t = float(centre - floor);
      const auto clamp = [in](double j) {
        return std::uint32_t(std::clamp<double>(j, 0, double(in) - 1));
      };
      taps[i].push_back({clamp(floor), 1.0f - t});
      if (t > 0) taps[i].push_back({clamp(floor + 1), t});
    }
  }
  return taps;
}

}  // namespace

std::uint32_t system_large_icon_size() {
  if (const char* scale = std::getenv("GDK_SCALE")) {
    char* end = nullptr;
    const long value = std::strtol(scale, &end, 10);
    // The whole value must be an integer from 1 to 8: "2" gives 64, while "1.5" leaves text after
    // the number and falls back to 32.
    if (end != scale && *end == '\0' && value >= 1 && value <= 8) {
      return kDefaultIconSize * std::uint32_t(value);
    }
  }
  return kDefaultIconSize;
}

void apply_icon_mask(std::vector<std::uint8_t>& rgba, std::span<const std::uint8_t> mask) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 0) return;
  }
  const std::size_t pixels = std::min(rgba.size() / 4, mask.size() / 4);
  for (std::size_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
}

Result<RgbaImage> decode_icon_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return make_error(std::string("icon: read the image: ") + image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSize ||
      image.height > kMaxIconSize) {
    png_image_free(&image);
    return make_error("icon: the image is empty or too large");
  }
  // Read before format is overwritten below, which asks libpng for RGBA whatever the source has.
  const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, {}};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return make_error("icon: decode the image: " + message);
  }
  // As an icon bitmap: without an alpha channel the colours carry alpha 0 and the mask is
  // opaque everywhere; with one, the mask is opaque wherever alpha is not 0.
  std::vector<std::uint8_t> mask(out.rgba.size(), 0);
  // The 0xFF marks matter for an image that has alpha but is transparent throughout:
  // apply_icon_mask sees the same all-zero alpha as for an image without the channel, and the
  // marks keep it transparent instead of making it opaque.
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) {
    if (!has_alpha) {
      out.rgba[i] = 0;
    } else if (out.rgba[i] == 0) {
      mask[i - 3] = 0xFF;
    }
  }
  apply_icon_mask(out.rgba, mask);
  return out;
}

RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  const auto columns = resample_taps(image.width, width);
  const auto rows = resample_taps(image.height, height);
  // Premultiplied, so transparent pixels lend no colour to their neighbours.
  std::vector<float> across(std::size_t{width} * image.height * 4, 0.0f);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = &image.rgba[std::size_t{y} * image.width * 4];
    float* out = &across[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (const Tap& tap : columns[x]) {
        const std::uint8_t* p = in + std::size_t{tap.index} * 4;
        const float alpha = p[3] / 255.0f * tap.weight;
        out[x * 4] += p[0] * alpha;
        out[x * 4 + 1] += p[1] * alpha;
        out[x * 4 + 2] += p[2] * alpha;
        out[x * 4 + 3] += alpha;
      }
    }
  }
  RgbaImage scaled{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const Tap& tap : rows[y]) {
        const float* p = &across[(std::size_t{tap.index} * width + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * tap.weight;
      }
      std::uint8_t* out = &scaled.rgba[(std::size_t{y} * width + x) * 4];
      const float alpha = std::clamp(sum[3], 0.0f, 1.0f);
      // Dividing by the summed alpha undoes the premultiplying. An opaque red pixel and a
      // transparent one at half weight each sum to red 127.5 and alpha 0.5, giving red 255 and
      // alpha 128, not a darkened red.
      for (int c = 0; c < 3; ++c) {
        out[c] = alpha > 0 ? std::uint8_t(std::clamp(std::lround(sum[c] / sum[3]), 0L, 255L)) : 0;
      }
      out[3] = std::uint8_t(std::lround(alpha * 255.0f));
    }
  }
  return scaled;
}

Result<RgbaImage> load_icon_at_size(std::span<const IconImage> images, std::uint32_t size) {
  if (images.empty()) return make_error("icon: the program carries no icon");
  if (size == 0 || size > kMaxIconSize) return make_error("icon: no image for that size");
  const IconImage* exact = nullptr;
  const IconImage* larger = nullptr;  // the smallest of those larger than size
  const IconImage* largest = nullptr;
  for (const IconImage& image : images) {
    if (image.size == size) exact = &image;
    if (image.size > size && (!larger || image.size < larger->size)) larger = &image;
    if (!largest || image.size > largest->size) largest = &image;
  }
  // Never null, as the first of the images already sets largest. With sizes 32, 64 and 128, a
  // request for 48 takes 64 and one for 256 takes 128.
  const IconImage* best = exact ? exact : larger ? larger : largest;
  auto decoded = decode_icon_png(best->png);
  if (!decoded) return decoded;
  if (decoded->width != best->size || decoded->height != best->size) {
    return make_error("icon: an image is not of its recorded size");
  }
  return scale_rgba(*decoded, size, size);
}

Result<RgbaImage> load_default_window_icon() {
  return load_icon_at_size(embedded_icon_images(), system_large_icon_size());
}

}  // namespace kestrin::context
