// The program's icon: the embedded images, the choice of image and its scaling, the PNG
// decoding and the mask rule for images without alpha.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "context/window_icon.h"

namespace kestrin::context {
namespace {

std::vector<std::uint8_t> encode_png(std::uint32_t size, std::uint32_t format,
                                     const std::vector<std::uint8_t>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = format;
  png_alloc_size_t bytes = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> png(bytes);
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr));
  png.resize(bytes);
  return png;
}

TEST(WindowIcon, EmbedsSixSquareImagesOfTheLogo) {
  const auto images = embedded_icon_images();
  ASSERT_EQ(images.size(), 6u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].size, sizes[i]);
    auto decoded = decode_icon_png(images[i].png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, sizes[i]);
    EXPECT_EQ(decoded->height, sizes[i]);
    // The logo has its own alpha: a clear corner and opaque points.
    EXPECT_EQ(decoded->rgba[3], 0);
    bool opaque = false;
    for (std::size_t p = 3; p < decoded->rgba.size(); p += 4) opaque |= decoded->rgba[p] == 255;
    EXPECT_TRUE(opaque);
  }
}

TEST(WindowIcon, PicksTheSameSizeElseScalesTheClosest) {
  const auto images = embedded_icon_images();
  auto at32 = load_icon_at_size(images, 32);
  ASSERT_TRUE(at32) << at32.error();
  EXPECT_EQ(at32->rgba, decode_icon_png(images[2].png)->rgba);

  for (std::uint32_t size : {20u, 40u, 128u, 300u}) {
    auto scaled = load_icon_at_size(images, size);
    ASSERT_TRUE(scaled) << size;
    EXPECT_EQ(scaled->width, size);
    EXPECT_EQ(scaled->height, size);
    EXPECT_EQ(scaled->rgba.size(), std::size_t{size} * size * 4);
  }
  EXPECT_FALSE(load_icon_at_size({}, 32));
  EXPECT_FALSE(load_icon_at_size(images, 0));
}

TEST(WindowIcon, DefaultSizeFollowsTheDesktopScale) {
  const char* saved = std::getenv("GDK_SCALE");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"1", 32}, {"2", 64}, {"0", 32}, {"x", 32}, {"2x", 32}, {"99", 32}, {nullptr, 32}};
  for (const auto& [value, size] : cases) {
    value ? setenv("GDK_SCALE", value, 1) : unsetenv("GDK_SCALE");
    EXPECT_EQ(system_large_icon_size(), size) << (value ? value : "unset");
  }
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  if (kept) setenv("GDK_SCALE", kept->c_str(), 1);
}

TEST(WindowIcon, MaskGivesAlphaOnlyToImagesWithoutAny) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes colour, mask, expected;
  };
  const Case cases[] = {
      {"own alpha is kept, the mask not read",
       {1, 2, 3, 0, 4, 5, 6, 9},
       {0xFF, 0, 0, 0, 0, 0, 0, 0},
       {1, 2, 3, 0, 4, 5, 6, 9}},
      {"no alpha: opaque where the mask is 0",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {0, 9, 9, 9, 0xFF, 0, 0, 0},
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"a shorter mask covers its pixels only",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {0, 0, 0, 0},
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"no mask at all", {1, 2, 3, 0}, {}, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    Bytes colour = c.colour;
    apply_icon_mask(colour, c.mask);
    EXPECT_EQ(colour, c.expected) << c.name;
  }
}

TEST(WindowIcon, DecodesImagesWithAndWithoutAlpha) {
  // Without an alpha channel the image is opaque.
  auto rgb =
      decode_icon_png(encode_png(2, PNG_FORMAT_RGB, {10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 1, 2, 3, 255, 4,
                                                  5, 6, 255}));
  // With one, whatever it holds stays, also when every point is clear.
  const std::vector<std::uint8_t> clear(16, 0);
  auto transparent = decode_icon_png(encode_png(2, PNG_FORMAT_RGBA, clear));
  ASSERT_TRUE(transparent);
  EXPECT_EQ(transparent->rgba, clear);

  EXPECT_FALSE(decode_icon_png({}));
  const auto png = embedded_icon_images()[0].png;
  EXPECT_FALSE(decode_icon_png(png.subspan(0, png.size() / 2)));
}

TEST(WindowIcon, ScalingKeepsClearPointsFromDarkeningTheirNeighbours) {
  // Red opaque beside black fully transparent: the average is half-clear red, not dark red.
  RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
  const RgbaImage half = scale_rgba(image, 1, 1);
  EXPECT_EQ(half.rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
  const RgbaImage doubled = scale_rgba(RgbaImage{1, 1, {9, 8, 7, 200}}, 3, 3);
  for (std::size_t i = 0; i < doubled.rgba.size(); i += 4) {
    EXPECT_EQ((std::vector<std::uint8_t>(doubled.rgba.begin() + i, doubled.rgba.begin() + i + 4)),
              (std::vector<std::uint8_t>{9, 8, 7, 200}));
  }
}

}  // namespace
}  // namespace kestrin::context
