#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/thumbnails.h"
#include "capture/thumbnails_scale.h"
#include "image_decode.h"

namespace kestrin::capture {
namespace {

using test_support::decode_jpeg;
using test_support::decode_jpeg_data_url;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return pixels;
}

TEST(CaptureThumbnails, AreaAverageWeighsCoveredShares) {
  // One row 0, 90, 180 to two pixels: each covers one and a half source pixels.
  const std::vector<std::uint8_t> row = {0, 0, 0, 0, 90, 90, 90, 90, 180, 180, 180, 180};
  const auto halved = scale_area_average(row.data(), 3, 1, 12, 2, 1);
  EXPECT_EQ(halved, (std::vector<std::uint8_t>{30, 30, 30, 30, 150, 150, 150, 150}));

  // 2 x 2 blocks of a 4 x 4 picture average to one pixel each, rows and columns alike; the
  // source rows are read through their pitch, padding ignored.
  std::vector<std::uint8_t> padded(4 * 20, 0xEE);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c)
        padded[y * 20 + x * 4 + c] = static_cast<std::uint8_t>(y * 40 + x * 10);
  const auto blocks = scale_area_average(padded.data(), 4, 4, 20, 2, 2);
  ASSERT_EQ(blocks.size(), 16u);
  EXPECT_EQ(blocks[0], 25);        // (0 + 10 + 40 + 50) / 4
  EXPECT_EQ(blocks[4], 45);        // (20 + 30 + 60 + 70) / 4
  EXPECT_EQ(blocks[8], 105);       // (80 + 90 + 120 + 130) / 4
  EXPECT_EQ(blocks[12 + 3], 125);  // (100 + 110 + 140 + 150) / 4

  // A flat picture stays exactly flat at awkward ratios, both ways.
  for (const auto& [w, h, tw, th] :
       {std::array<std::uint32_t, 4>{1366, 768, 320, 179}, {7, 3, 320, 137}, {1000, 3, 320, 1}}) {
    const auto source = solid(w, h, 12, 200, 77);
    const auto out = scale_area_average(source.data(), w, h, w * 4, tw, th);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(tw) * th * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 12) << w << "x" << h << " at " << i;
      ASSERT_EQ(out[i + 1], 200);
      ASSERT_EQ(out[i + 2], 77);
    }
  }
  EXPECT_TRUE(scale_area_average(row.data(), 0, 1, 0, 2, 1).empty());
}

TEST(CaptureThumbnails, AreaAverageDownTheRowsAsAcross) {
  // One column 0, 90, 180 to two rows: the middle source row is shared by both.
  std::vector<std::uint8_t> column;
  for (const std::uint8_t v : {0, 90, 180}) column.insert(column.end(), {v, v, v, v});
  EXPECT_EQ(scale_area_average(column.data(), 1, 3, 4, 1, 2),
            (std::vector<std::uint8_t>{30, 30, 30, 30, 150, 150, 150, 150}));
  // Enlarged, each source row repeats over the target rows it covers.
  std::vector<std::uint8_t> two_rows = {10, 20, 30, 40, 50, 60, 70, 80};
  const auto four = scale_area_average(two_rows.data(), 1, 2, 4, 1, 4);
  EXPECT_EQ(four, (std::vector<std::uint8_t>{10, 20, 30, 40, 10, 20, 30, 40, 50, 60, 70, 80, 50, 60,
                                             70, 80}));
}

TEST(CaptureThumbnails, JpegIsBaselineJfif420) {
  // Top half red, bottom half blue, in R,G,B.
  std::vector<std::uint8_t> rgb(320 * 240 * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    const bool top = i < rgb.size() / 2;
    rgb[i] = top ? 230 : 10;
    rgb[i + 2] = top ? 10 : 230;
  }
  const auto jpeg = encode_jpeg_rgb(rgb, 320, 240);
  ASSERT_TRUE(jpeg);
  // A baseline frame header (SOF0) and no other.
  bool sof0 = false;
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) {
    if ((*jpeg)[i] != 0xFF) continue;
    if ((*jpeg)[i + 1] == 0xC0) sof0 = true;
    EXPECT_FALSE((*jpeg)[i + 1] >= 0xC1 && (*jpeg)[i + 1] <= 0xC3) << "non-baseline frame";
  }
  EXPECT_TRUE(sof0);
  const auto decoded = decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->jfif);
  EXPECT_FALSE(decoded->progressive);
  EXPECT_EQ(decoded->components, 3);
  EXPECT_EQ(decoded->luma_h, 2);
  EXPECT_EQ(decoded->luma_v, 2);
  EXPECT_EQ(decoded->chroma_h, 1);
  EXPECT_EQ(decoded->chroma_v, 1);
  const std::uint8_t* top = &decoded->pixels[(60 * 320 + 160) * 3];
  const std::uint8_t* bottom = &decoded->pixels[(180 * 320 + 160) * 3];
  EXPECT_NEAR(top[0], 230, 12);
  EXPECT_NEAR(top[2], 10, 12);
  EXPECT_NEAR(bottom[0], 10, 12);
  EXPECT_NEAR(bottom[2], 230, 12);

  EXPECT_FALSE(encode_jpeg_rgb(rgb, 0, 240));
  EXPECT_FALSE(encode_jpeg_rgb(rgb, 320, 241));  // fewer bytes than the size says
}

TEST(CaptureThumbnails, GrabScalesTo320Wide) {
  const std::string prefix = "data:image/jpeg;base64,";
  const auto size_of = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::pair<int, int>> {
    platform::BgraImage picture{w, h, solid(w, h, 200, 100, 0)};
    const auto url = grab_thumbnail_jpeg(picture);
    if (!url) return std::nullopt;
    EXPECT_EQ(url->rfind(prefix, 0), 0u);
    const auto decoded = decode_jpeg_data_url(*url);
    if (!decoded) return std::pair{-1, -1};
    EXPECT_NEAR(decoded->pixels[0], 0, 10);  // B,G,R in: R,G,B out
    EXPECT_NEAR(decoded->pixels[1], 100, 10);
    EXPECT_NEAR(decoded->pixels[2], 200, 10);
    return std::pair{static_cast<int>(decoded->width), static_cast<int>(decoded->height)};
  };
  EXPECT_EQ(size_of(800, 600), (std::pair{320, 240}));
  EXPECT_EQ(size_of(1000, 3), (std::pair{320, 1}));
  EXPECT_EQ(size_of(100, 40), (std::pair{320, 128}));  // small sources are enlarged
  EXPECT_EQ(size_of(1, 300), std::nullopt);            // 96000 rows
  // A picture whose bytes do not match its size is refused, not read past its end.
  EXPECT_FALSE(grab_thumbnail_jpeg(platform::BgraImage{800, 600, solid(8, 6, 0, 0, 0)}));
}

}  // namespace
}  // namespace kestrin::capture
