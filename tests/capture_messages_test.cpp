#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "capture/messages.h"
#include "capture/session.h"

namespace kestrin::capture {
namespace {

class RecordingChannel : public shell::PageChannel {
 public:
  std::uint64_t id() const override { return 1; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    if (fail) return make_error("page gone");
    messages.emplace_back(message.begin(), message.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> messages;
  bool fail = false;
};

std::string text_after_kind(const std::vector<std::uint8_t>& message) {
  return std::string(message.begin() + 1, message.end());
}

TEST(CaptureMessages, VideoLayout) {
  RecordingChannel channel;
  const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 0xAA};
  ASSERT_TRUE(send_frame(channel, MessageKind::Video, video_header(true, 1500), unit));
  ASSERT_TRUE(send_frame(channel, MessageKind::Video, video_header(false, -20), unit));
  ASSERT_TRUE(
      send_frame(channel, MessageKind::Video, video_header(false, 0x0102030405060708), unit));
  EXPECT_EQ(channel.messages[0], (std::vector<std::uint8_t>{1, 1, 0xDC, 0x05, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 1, 0x65, 0xAA}));
  EXPECT_EQ(
      std::vector<std::uint8_t>(channel.messages[1].begin(), channel.messages[1].begin() + 10),
      (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(
      std::vector<std::uint8_t>(channel.messages[2].begin() + 2, channel.messages[2].begin() + 10),
      (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  channel.fail = true;
  EXPECT_FALSE(send_frame(channel, MessageKind::Video, video_header(true, 1), unit));
}

TEST(CaptureMessages, StateLayoutAndEscaping) {
  RecordingChannel channel;
  send_state(channel, "gone", "");
  send_state(channel, "resized", "1280x720");
  send_state(channel, "error", "bad \"thing\"\nhappened");
  ASSERT_EQ(channel.messages.size(), 3U);
  EXPECT_EQ(channel.messages[0][0], 3);
  EXPECT_EQ(text_after_kind(channel.messages[0]), R"({"msg":"","t":"state","v":"gone"})");
  EXPECT_EQ(text_after_kind(channel.messages[1]),
            R"({"msg":"1280x720","t":"state","v":"resized"})");
  EXPECT_EQ(text_after_kind(channel.messages[2]),
            R"({"msg":"bad \"thing\"\nhappened","t":"state","v":"error"})");
  channel.fail = true;
  send_state(channel, "gone", "");  // a failed state send is only dropped
}

TEST(CaptureMessages, AudioSamplesAsLittleEndianFloats) {
  auto channel = std::make_shared<RecordingChannel>();
  auto sink = send_audio_samples(channel);
  std::vector<float> samples(1920, 0.5F);
  samples[1] = -1.0F;
  ASSERT_TRUE(sink(samples));
  ASSERT_EQ(channel->messages[0].size(), 7681U);
  EXPECT_EQ(channel->messages[0][0], 2);
  float second = 0;
  std::memcpy(&second, channel->messages[0].data() + 5, 4);
  EXPECT_EQ(second, -1.0F);
}

TEST(StartResult, KeysInOrder) {
  StartResult result{1920, 1080, 30, "libx264 H.264", false, std::nullopt, std::nullopt};
  EXPECT_EQ(result.to_json(),
            R"({"width":1920,"height":1080,"fps":30,"encoder":"libx264 H.264","hardware":false,)"
            R"("audio":null,"audioError":null})");
}

}  // namespace
}  // namespace kestrin::capture
