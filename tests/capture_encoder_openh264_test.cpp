// OpenH264 driven directly: its access units are decoded again with libavcodec's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "capture/encoder.h"
#include "h264_decode.h"
#include "platform/linux/encoder_openh264.h"

namespace kestrin::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::has_nal_type;

using test_support::decode_h264;
using test_support::DecodedPicture;
using test_support::DecodedStream;
using test_support::moving_picture;

TEST(OpenH264, EncodesOneDecodableAccessUnitPerPictureWithKeyFramesOnRequest) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
    int threads;
  };
  // At 5 fps a group of pictures is 20 pictures long.
  const Case cases[] = {
      {320, 240, 60, 1}, {320, 240, 5, kOpenH264Threads}, {1280, 720, 30, kOpenH264Threads}};
  constexpr int kPictures = 36;
  constexpr int kForcedKey = 13;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.fps << " fps, "
                                    << c.threads << " threads");
    auto codec = open_openh264({c.width, c.height, c.fps, 2'000'000}, c.threads);
    ASSERT_TRUE(codec) << codec.error();
    const Bytes header = (*codec)->sequence_header();
    EXPECT_TRUE(has_nal_type(header, 7));
    EXPECT_TRUE(has_nal_type(header, 8));
    EXPECT_FALSE(has_nal_type(header, 5));

    // Key frames every fps x 4 pictures, counted again from the forced one.
    std::vector<bool> keys(kPictures);
    for (int i = 0, last = 0; i < kPictures; ++i) {
      keys[i] = i == 0 || i == kForcedKey || i - last == static_cast<int>(c.fps * 4);
      if (keys[i]) last = i;
    }
    const auto is_key = [&](int i) { return keys[i]; };
    std::vector<Bytes> units;
    for (int i = 0; i < kPictures; ++i) {
      const std::int64_t pts = i * std::int64_t{1'000'000} / c.fps;
      ASSERT_TRUE(
          (*codec)->send_picture(moving_picture(c.width, c.height, i), pts, i == kForcedKey));
      int outputs = 0;
      for (;;) {
        auto received = (*codec)->receive();
        ASSERT_TRUE(received) << received.error();
        if (!*received) break;
        ++outputs;
        EXPECT_EQ((*received)->pts_us, pts);
        units.push_back(std::move((*received)->data));
      }
      ASSERT_EQ(outputs, 1) << "picture " << i;
    }

    // The first unit is an IDR that carries the same parameter sets as the sequence header.
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kPictures));
    EXPECT_TRUE(has_nal_type(units[0], 5));
    ASSERT_GE(units[0].size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), units[0].begin()));
    for (int i = 1; i < kPictures; ++i) {
      EXPECT_EQ(has_nal_type(units[i], 5), is_key(i)) << "picture " << i;
    }
    EXPECT_TRUE(has_nal_type(units[kForcedKey], 7));

    const DecodedStream decoded = decode_h264(units);
    EXPECT_EQ(decoded.errors, 0);
    ASSERT_EQ(decoded.pictures.size(), static_cast<std::size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
      const DecodedPicture& p = decoded.pictures[i];
      EXPECT_EQ(p.width, static_cast<int>(c.width));
      EXPECT_EQ(p.height, static_cast<int>(c.height));
      EXPECT_EQ(p.key, is_key(i)) << "picture " << i;
    }
    const DecodedPicture& first = decoded.pictures[0];
    EXPECT_EQ(first.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(first.matrix, AVCOL_SPC_BT709);
    EXPECT_EQ(first.range, AVCOL_RANGE_MPEG);
  }
}

TEST(OpenH264, TheSequenceHeaderAloneLetsAKeyFrameDecode) {
  auto codec = open_openh264({320, 240, 30, 1'000'000});
  ASSERT_TRUE(codec) << codec.error();
  ASSERT_TRUE((*codec)->send_picture(moving_picture(320, 240, 0), 0, false));
  auto unit = (*codec)->receive();
  ASSERT_TRUE(unit && *unit);
  // Keep only the slices of the IDR; the parameter sets come from the header.
  const Bytes header = (*codec)->sequence_header();
  const Bytes& data = (*unit)->data;
  ASSERT_TRUE(std::equal(header.begin(), header.end(), data.begin()));
  const Bytes slices(data.begin() + static_cast<std::ptrdiff_t>(header.size()), data.end());
  ASSERT_FALSE(has_nal_type(slices, 7));
  const DecodedStream decoded = decode_h264({slices}, 0, header);
  EXPECT_EQ(decoded.errors, 0);
  ASSERT_EQ(decoded.pictures.size(), 1U);
  EXPECT_EQ(decoded.pictures[0].width, 320);
}

TEST(OpenH264, RefusesSizesItCannotTakeAndShortPictures) {
  const std::pair<std::uint32_t, std::uint32_t> bad_sizes[] = {{0, 240}, {321, 240}, {320, 241}};
  for (const auto& [width, height] : bad_sizes) {
    auto codec = openh264_candidate().open({width, height, 30, 1'000'000});
    ASSERT_FALSE(codec);
    EXPECT_EQ(codec.error().rfind("set input type: ", 0), 0U) << codec.error();
  }
  auto codec = openh264_candidate().open({320, 240, 30, 1'000'000});
  ASSERT_TRUE(codec) << codec.error();
  const Bytes short_picture(320 * 240);
  auto sent = (*codec)->send_picture(short_picture, 0, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "buf: picture too small");
}

TEST(OpenH264, ComesAfterHardwareAndLibx264InTheCandidateList) {
  const auto candidates = list_h264_encoders();
  auto position = [&](std::string_view prefix) {
    return std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
      return std::string_view(c.friendly_name).starts_with(prefix);
    });
  };
  const auto x264 = position("libx264 ");
  const auto openh264 = position("OpenH264 ");
  ASSERT_NE(x264, candidates.end());
  ASSERT_NE(openh264, candidates.end());
  EXPECT_LT(x264, openh264);
  EXPECT_FALSE(openh264->hardware);
  EXPECT_EQ(std::count_if(candidates.begin(), candidates.end(),
                          [](const auto& c) {
                            return std::string_view(c.friendly_name).starts_with("OpenH264");
                          }),
            1);
  // Hardware candidates all come before the first software one.
  const auto first_software =
      std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return !c.hardware; });
  EXPECT_TRUE(
      std::none_of(first_software, candidates.end(), [](const auto& c) { return c.hardware; }));
  EXPECT_EQ(first_software, x264);
}

}  // namespace
}  // namespace kestrin::platform
