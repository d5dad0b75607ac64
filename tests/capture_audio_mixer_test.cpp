// Mixing several programs' sound streams onto one timeline.
#include <gtest/gtest.h>

#include "platform/linux/pulse_mixer.h"

#include <optional>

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

// Stream 2 plays a ramp of its own frame numbers (from 1) beside a silent stream 1, in 10 ms
// packets; in every tenth of a second four packets of stream 2 are held up and come 40 ms
// late, with the next one, so the mix has gone on without them. Its sound may have holes there, but
// every frame that comes through sits where its number says: no shift, and nothing laid twice.
TEST(CaptureAudioMixerTest, LateDeliveriesLeaveHolesButKeepTheStreamInStep) {
  LoopbackMixer mixer(kHold);
  constexpr std::size_t kPacket = 480;
  const auto silence = frames_of(kPacket, 0.0F);
  std::vector<float> out, all;
  std::vector<std::vector<float>> held;
  float next = 1;
  for (int step = 0; step < 100; ++step) {
    const std::int64_t now = 48'000 + step * static_cast<std::int64_t>(kPacket);
    mixer.add(1, silence.data(), kPacket, now);
    std::vector<float> packet(kPacket * 2);
    for (std::size_t i = 0; i < kPacket; ++i) packet[2 * i] = packet[2 * i + 1] = next++;
    held.push_back(std::move(packet));
    const bool holding = step % 10 >= 5 && step % 10 <= 8;
    if (!holding) {
      for (const auto& p : held) mixer.add(2, p.data(), kPacket, now);
      held.clear();
    }
    mixer.take(mixer.ready(now), out);
    all.insert(all.end(), out.begin(), out.end());
  }
  std::size_t came = 0;
  std::optional<std::int64_t> offset;
  for (std::size_t frame = 0; frame < all.size() / 2; ++frame) {
    const float number = all[2 * frame];
    if (number == 0) continue;
    ++came;
    const auto at = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(number);
    if (!offset) offset = at;
    ASSERT_EQ(at, *offset) << "frame " << frame << " holds stream frame " << number;
  }
  EXPECT_GT(came, all.size() / 4);
}

}  // namespace
}  // namespace kestrin::platform
