// Mixing several programs' sound streams onto one timeline.
#include <gtest/gtest.h>

#include "platform/linux/pulse_mixer.h"

namespace kestrin::platform {
namespace {

constexpr std::int64_t kHold = 1440;  // 30 ms

std::vector<float> frames_of(std::size_t frames, float value) {
  return std::vector<float>(frames * 2, value);
}

TEST(CaptureAudioMixerTest, OneStreamPassesThroughAtOnce) {
  LoopbackMixer mixer(kHold);
  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  mixer.add(1, data.data(), 3, 10'000);
  mixer.add(1, data.data(), 3, 10'003);
  EXPECT_EQ(mixer.ready(10'003), 6U);
  std::vector<float> out;
  mixer.take(4, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 1, 2}));
  mixer.take(10, out);
  EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(mixer.ready(10'003), 0U);
}

TEST(CaptureAudioMixerTest, TwoStreamsAddUpAndTheMixWaitsForTheSlowerOne) {
  LoopbackMixer mixer(kHold);
  const auto a = frames_of(480, 0.25F), b = frames_of(480, 0.5F);
  mixer.add(1, a.data(), 480, 48'000);
  mixer.add(2, b.data(), 480, 48'000);
  mixer.add(1, a.data(), 480, 48'480);
  // Stream 2 is 480 frames behind: only what both delivered is ready, until the hold passes.
  EXPECT_EQ(mixer.ready(48'480), 480U);
  EXPECT_EQ(mixer.ready(48'480 + kHold), 960U);
  mixer.add(2, b.data(), 480, 48'500);
  EXPECT_EQ(mixer.ready(48'500), 960U);
  std::vector<float> out;
  mixer.take(960, out);
  ASSERT_EQ(out.size(), 1920U);
  EXPECT_FLOAT_EQ(out[0], 0.75F);
  EXPECT_FLOAT_EQ(out[1919], 0.75F);
}

TEST(CaptureAudioMixerTest, HolesAreSilenceAndAPauseIsNotSentAsSilence) {
  LoopbackMixer mixer(kHold);
  const auto a = frames_of(100, 1.0F);
  mixer.add(1, a.data(), 100, 1'000);
  mixer.add(1, nullptr, 100, 1'100);
  mixer.add(1, a.data(), 100, 1'200);
  std::vector<float> out;
  mixer.take(mixer.ready(1'200), out);
  ASSERT_EQ(out.size(), 600U);
  EXPECT_EQ(out[199], 1.0F);
  EXPECT_EQ(out[200], 0.0F);
  EXPECT_EQ(out[399], 0.0F);
  EXPECT_EQ(out[400], 1.0F);

  // Two seconds later the stream comes back: it is placed at that time, and the quiet
  // between is not handed out.
  mixer.add(1, a.data(), 100, 1'200 + 96'000);
  EXPECT_EQ(mixer.ready(1'200 + 96'000), 100U);
  mixer.remove(1);
  mixer.take(100, out);
  EXPECT_EQ(out, frames_of(100, 1.0F));
}

}  // namespace
}  // namespace kestrin::platform
