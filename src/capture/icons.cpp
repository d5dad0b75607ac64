#include "capture/icons.h"

#include <png.h>

#include <csetjmp>

#include "base/base64.h"
#include "capture/sources.h"
#include "capture/thumbnails_scale.h"

namespace kestrin::capture {

std::optional<std::optional<std::string>> IconCache::find(const std::string& path) {
  auto entries = entries_.lock();
  const auto found = entries->find(path);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

void IconCache::store(const std::string& path, std::optional<std::string> icon) {
  auto entries = entries_.lock();
  (*entries)[path] = std::move(icon);
}

std::optional<std::string> app_icon_png(IconCache& cache, const std::string& path,
                                        const std::function<std::optional<std::string>()>& make) {
  if (auto cached = cache.find(path)) return std::move(*cached);
  std::optional<std::string> icon = make ? make() : std::nullopt;
  cache.store(path, icon);
  return icon;
}

const platform::BgraImage* best_icon_image(std::span<const platform::BgraImage> images) {
  const platform::BgraImage* best_big = nullptr;
  const platform::BgraImage* largest = nullptr;
  const auto area = [](const platform::BgraImage& i) {
    return static_cast<std::uint64_t>(i.width) * i.height;
  };
  for (const platform::BgraImage& image : images) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != area(image) * 4) continue;
    if (image.width >= icon_size && image.height >= icon_size &&
        (!best_big || area(image) < area(*best_big))) {
      best_big = &image;
    }
    if (!largest || area(image) > area(*largest)) largest = &image;
  }
  return best_big ? best_big : largest;
}

std::vector<std::uint8_t> scale_icon(const platform::BgraImage& image) {
  std::vector<std::uint8_t> pixels = image.pixels;
  bool any_alpha = false;
  for (std::size_t i = 3; i < pixels.size() && !any_alpha; i += 4) any_alpha = pixels[i] != 0;
  // Premultiplied while averaging, so transparent pixels lend no colour to the edges. Without
  // any alpha the alpha rule decides later, on the plain colours.
  if (any_alpha) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      for (int c = 0; c < 3; ++c)
        pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * pixels[i + 3] + 127) / 255);
    }
  }
  std::vector<std::uint8_t> out =
      scale_area_average(pixels.data(), image.width, image.height,
                         static_cast<std::size_t>(image.width) * 4, icon_size, icon_size);
  if (any_alpha) {
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
      const std::uint32_t alpha = out[i + 3];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t value = alpha == 0 ? 0 : (out[i + c] * 255u + alpha / 2) / alpha;
        out[i + c] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
  return out;
}

namespace {

struct PngOutput {
  std::vector<std::uint8_t> bytes;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  output->bytes.insert(output->bytes.end(), data, data + length);
}

void png_flush(png_structp) {}

// libpng reports errors by longjmp: nothing with a destructor lives in this frame.
bool write_png(png_structp png, png_infop info, PngOutput* output, const std::uint8_t* rgba,
               std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, output, png_append, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba + static_cast<std::size_t>(y) * width * 4));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width,
                                                         std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  PngOutput output;
  const bool written = write_png(png, info, &output, rgba.data(), width, height);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return std::move(output.bytes);
}

std::optional<std::string> icon_data_url(std::vector<std::uint8_t> bgra) {
  if (bgra.size() != static_cast<std::size_t>(icon_size) * icon_size * 4) return std::nullopt;
  icon_bgra_to_rgba(bgra);
  const auto png = encode_png_rgba(bgra, icon_size, icon_size);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace kestrin::capture
