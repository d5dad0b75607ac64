#include "capture/frame_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "capture/convert.h"

namespace kestrin::capture {
namespace {

constexpr std::uint32_t kOutW = 64;
constexpr std::uint32_t kOutH = 36;

std::vector<std::uint8_t> random_picture(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// What the two separate steps give: the letterboxed BGRA picture, then NV12.
std::vector<std::uint8_t> two_pass(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                   std::uint32_t h) {
  std::vector<std::uint8_t> bgra(std::size_t{kOutW} * kOutH * 4);
  scale_letterbox(src, w * 4, w, h, bgra, kOutW, kOutH);
  std::vector<std::uint8_t> nv12(std::size_t{kOutW} * kOutH * 3 / 2);
  bgra_to_nv12(bgra, kOutW, kOutH, nv12);
  return nv12;
}

void deliver(FrameHandler& handler, const std::vector<std::uint8_t>& bytes, std::uint32_t w,
             std::uint32_t h, std::uint32_t content_w, std::uint32_t content_h) {
  handler.frame_arrived(platform::BgraFrame{bytes, w * 4, w, h, content_w, content_h});
}

TEST(FrameHandlerTest, PublishesEachPictureAsTheTwoStepsWouldAndReusesBuffers) {
  auto latest = std::make_shared<LatestFrame>();
  FrameHandler handler(latest, kOutW, kOutH, std::chrono::milliseconds(0));
  // Alternating sizes make each publication reuse the buffer of the one before it.
  const std::vector<std::uint8_t> first = random_picture(101, 57, 1);
  const std::vector<std::uint8_t> second = random_picture(40, 90, 2);
  const std::vector<std::uint8_t> third = random_picture(101, 57, 3);
  deliver(handler, first, 101, 57, 101, 57);
  EXPECT_EQ(latest->slot->nv12, two_pass(first, 101, 57));
  deliver(handler, second, 40, 90, 40, 90);
  EXPECT_EQ(latest->slot->nv12, two_pass(second, 40, 90));
  deliver(handler, third, 101, 57, 101, 57);
  EXPECT_EQ(latest->slot->nv12, two_pass(third, 101, 57));
  EXPECT_EQ(latest->slot->seq, 3u);
  EXPECT_EQ(latest->slot->content_w, 101u);
}

TEST(FrameHandlerTest, AnEmptyContentSizePublishesThePreviousPictureAgain) {
  auto latest = std::make_shared<LatestFrame>();
  FrameHandler handler(latest, kOutW, kOutH, std::chrono::milliseconds(0));
  const std::vector<std::uint8_t> nothing(16 * 16 * 4, 0xff);

  // The session's first picture with no content is the letterbox of nothing: black.
  deliver(handler, nothing, 16, 16, 0, 0);
  EXPECT_EQ(latest->slot->nv12, two_pass({}, 0, 0));
  EXPECT_EQ(latest->slot->seq, 1u);

  const std::vector<std::uint8_t> first = random_picture(80, 45, 4);
  const std::vector<std::uint8_t> second = random_picture(80, 45, 5);
  deliver(handler, first, 80, 45, 80, 45);
  deliver(handler, second, 80, 45, 80, 45);
  deliver(handler, nothing, 16, 16, 0, 0);
  EXPECT_EQ(latest->slot->nv12, two_pass(second, 80, 45));
  EXPECT_EQ(latest->slot->seq, 4u);
  EXPECT_EQ(latest->slot->content_w, 0u);
}

}  // namespace
}  // namespace kestrin::capture
