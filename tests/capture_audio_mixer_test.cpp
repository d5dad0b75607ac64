// Mixing several programs' sound streams onto one timeline.
#include <gtest/gtest.h>

#include "platform/linux/pulse_mixer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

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
  mixer.take(100, out);
  EXPECT_EQ(out, frames_of(100, 1.0F));

  // A second stream that joins now is in step with it: the quiet is not sent then either.
  const auto b = frames_of(100, 0.5F);
  mixer.add(1, a.data(), 100, 1'300 + 96'000);
  mixer.add(2, b.data(), 100, 1'300 + 96'000);
  EXPECT_EQ(mixer.ready(1'300 + 96'000), 100U);
  mixer.take(100, out);
  EXPECT_EQ(out, frames_of(100, 1.5F));
}

// Two streams, each a ramp of its own frame numbers from 1 (stream 1 on the left channel,
// stream 2 on the right), in 10 ms packets whose arrival is late by `delay(source, packet)`
// ms (or never, below 0). A delivery of several packets at once is read in pieces, as the
// loopback does. Every millisecond the mix hands out what is ready.
struct Delivery {
  const char* name;
  int (*delay)(std::uint32_t source, int packet);
  bool moves_2;  // stream 2 comes too late for the mix once: it loses 10 ms and moves later
};

const Delivery kDeliveries[] = {
    {"steady", [](std::uint32_t, int) { return 0; }, false},
    // The server stalls for 100 ms, then delivers what it held, stream 2 5 ms after stream 1.
    {"server stall",
     [](std::uint32_t source, int packet) {
       if (packet < 30 || packet > 40) return 0;
       return (40 - packet) * 10 + (source == 2 ? 5 : 0);
     },
     false},
    // Stream 2 starts late, with what was waiting for it: five packets at once.
    {"joins with a burst",
     [](std::uint32_t source, int packet) {
       if (source == 1 || packet > 24) return 0;
       return packet < 20 ? -1 : (24 - packet) * 10;
     },
     false},
    // Stream 2 in bursts: four packets in every ten held up until the fifth.
    {"bursts",
     [](std::uint32_t source, int packet) {
       const int in_ten = packet % 10;
       return source == 2 && in_ten >= 5 && in_ten <= 8 ? (9 - in_ten) * 10 : 0;
     },
     true},
    // Stream 2 stalls alone for 100 ms: it comes after the mix went on, and is moved later.
    {"one stream stalls",
     [](std::uint32_t source, int packet) {
       return source == 2 && packet >= 30 && packet <= 40 ? (40 - packet) * 10 : 0;
     },
     true},
    // Stream 2 takes 40 ms longer from its twentieth packet on.
    {"slower from then on",
     [](std::uint32_t source, int packet) { return source == 2 && packet >= 20 ? 40 : 0; }, true},
};

TEST(CaptureAudioMixerTest, DeliveriesKeepEachStreamInStep) {
  constexpr std::int64_t kPacket = 480, kPerMs = 48;
  constexpr int kPackets = 100;
  for (const auto& delivery : kDeliveries) {
    SCOPED_TRACE(delivery.name);
    // (arrival ms, source, packet), in order of arrival.
    std::vector<std::tuple<int, std::uint32_t, int>> arrivals;
    for (int packet = 0; packet < kPackets; ++packet) {
      for (std::uint32_t source : {1U, 2U}) {
        const int delay = delivery.delay(source, packet);
        if (delay >= 0) arrivals.emplace_back((packet + 1) * 10 + delay, source, packet);
      }
    }
    std::sort(arrivals.begin(), arrivals.end());
    LoopbackMixer mixer(kHold);
    std::vector<float> out, all;
    std::size_t next = 0;
    for (int ms = 0; ms <= kPackets * 10 + 100; ++ms) {
      const std::int64_t now = 48'000 + ms * kPerMs;
      while (next < arrivals.size() && std::get<0>(arrivals[next]) == ms) {
        const std::uint32_t source = std::get<1>(arrivals[next]);
        std::size_t end = next;
        while (end < arrivals.size() && std::get<0>(arrivals[end]) == ms &&
               std::get<1>(arrivals[end]) == source) {
          ++end;
        }
        for (std::size_t i = next; i < end; ++i) {
          std::vector<float> packet(kPacket * 2, 0.0F);
          for (std::int64_t f = 0; f < kPacket; ++f) {
            packet[static_cast<std::size_t>(2 * f + (source - 1))] =
                static_cast<float>(std::get<2>(arrivals[i]) * kPacket + f + 1);
          }
          mixer.add(source, packet.data(), kPacket, now, (end - i - 1) * kPacket);
        }
        next = end;
      }
      mixer.take(mixer.ready(now), out);
      all.insert(all.end(), out.begin(), out.end());
    }
    // Each channel: the stream's frames in their order, none twice, without a hole but where
    // it came too late for the mix, and beside the other stream's frames of the same time.
    std::optional<std::int64_t> offsets[2];
    for (std::size_t channel = 0; channel < 2; ++channel) {
      SCOPED_TRACE("stream " + std::to_string(channel + 1));
      const bool moves = channel == 1 && delivery.moves_2;
      std::size_t came = 0, moved = 0;
      std::optional<std::int64_t>& offset = offsets[channel];
      float first = 0, last = 0;
      for (std::size_t frame = 0; frame < all.size() / 2; ++frame) {
        const float number = all[2 * frame + channel];
        if (number == 0) continue;
        ASSERT_GT(number, last) << "frame " << frame;
        if (first == 0) first = number;
        last = number;
        ++came;
        const auto at = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(number);
        if (offset && at != *offset) ++moved;
        offset = at;
      }
      const auto played = static_cast<std::size_t>(last - first + 1);
      EXPECT_EQ(last, static_cast<float>(kPackets * kPacket));
      EXPECT_GE(came, moves ? played - kPacket : played);
      EXPECT_LE(moved, moves ? 1U : 0U);
    }
    if (!delivery.moves_2) {
      EXPECT_EQ(offsets[0], offsets[1]);
    }
  }
}

}  // namespace
}  // namespace kestrin::platform
