#include <gtest/gtest.h>

#include <deque>

#include "capture/encoder.h"

namespace kestrin::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HasNalType, FindsEveryStartCode) {
  struct Case {
    Bytes data;
    std::uint8_t type;
    bool found;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65}, 5, true},
      {{0, 0, 0, 1, 0x67, 0x42, 0x00}, 7, true},
      {{0, 0, 1}, 5, false},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x65}, 1, true},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x65}, 5, true},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x65}, 7, false},
      {{0x65, 0x65, 0x65, 0x65}, 5, false},
      {{}, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_nal_type(c.data, c.type), c.found);
}

// Hands out the packets it was given, one per picture.
class ScriptedCodec : public platform::H264Codec {
 public:
  ScriptedCodec(Bytes header, std::deque<platform::H264Output> outputs)
      : header_(std::move(header)), outputs_(std::move(outputs)) {}
  Bytes sequence_header() const override { return header_; }
  Result<void> send_picture(std::span<const std::uint8_t>, std::int64_t, bool) override {
    ready_ = true;
    return {};
  }
  Result<std::optional<platform::H264Output>> receive() override {
    if (!ready_ || outputs_.empty()) return std::optional<platform::H264Output>{};
    ready_ = false;
    auto out = std::move(outputs_.front());
    outputs_.pop_front();
    return std::optional<platform::H264Output>{std::move(out)};
  }

 private:
  Bytes header_;
  std::deque<platform::H264Output> outputs_;
  bool ready_ = false;
};

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kDelta = {0, 0, 0, 1, 0x41, 0x9A};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

EncodedPacket encode_one(const Bytes& header, Bytes packet, std::int64_t pts = 0) {
  H264Encoder encoder(std::make_unique<ScriptedCodec>(
                          header, std::deque<platform::H264Output>{{std::move(packet), pts}}),
                      "scripted", false, 30);
  const Bytes picture(6);
  EXPECT_TRUE(encoder.encode(picture, 0, false));
  auto pending = encoder.take_pending();
  EXPECT_EQ(pending.size(), 1U);
  return pending.empty() ? EncodedPacket{} : std::move(pending.front());
}

TEST(H264Encoder, PutsTheSequenceHeaderInFrontOfKeyFramesThatLackIt) {
  const Bytes header = join({kSps, kPps});
  struct Case {
    Bytes header;
    Bytes packet;
    Bytes expected;
    bool key;
  };
  const Case cases[] = {
      {header, kIdr, join({kSps, kPps, kIdr}), true},
      {header, join({kSps, kPps, kIdr}), join({kSps, kPps, kIdr}), true},
      {header, kDelta, kDelta, false},
      {{}, kIdr, kIdr, true},
  };
  for (const auto& c : cases) {
    const EncodedPacket packet = encode_one(c.header, c.packet);
    EXPECT_EQ(packet.data, c.expected);
    EXPECT_EQ(packet.is_key, c.key);
  }
}

TEST(H264Encoder, LearnsParameterSetsFromTheFirstIdrWhenTheEncoderKeepsThemInline) {
  H264Encoder encoder(
      std::make_unique<ScriptedCodec>(
          Bytes{},
          std::deque<platform::H264Output>{{join({kSps, kPps, kIdr}), 0}, {kDelta, 1}, {kIdr, 2}}),
      "scripted", false, 30);
  const Bytes picture(6);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder.encode(picture, i, false));
  auto pending = encoder.take_pending();
  ASSERT_EQ(pending.size(), 3U);
  EXPECT_EQ(pending[2].data, join({kSps, kPps, kIdr}));
  EXPECT_EQ(pending[1].pts_us, 1);
}

platform::H264EncoderCandidate fake(const char* name, bool hardware, const char* failure) {
  platform::H264EncoderCandidate c;
  c.friendly_name = name;
  c.hardware = hardware;
  c.open = [failure](const platform::H264Config&) -> Result<std::unique_ptr<platform::H264Codec>> {
    if (failure) return make_error(failure);
    return std::unique_ptr<platform::H264Codec>(
        std::make_unique<ScriptedCodec>(Bytes{}, std::deque<platform::H264Output>{}));
  };
  return c;
}

TEST(CreateEncoder, TriesHardwareFirstThenSoftwareAndSaysWhyEachFailed) {
  const platform::H264Config config{1280, 720, 30, 6'000'000};
  auto none = create_encoder({}, config, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "hardware: no encoder found; software: no encoder found");

  auto software_only = create_encoder({}, config, false);
  EXPECT_EQ(software_only.error(), "software: no encoder found");

  auto second_hardware = create_encoder(
      {fake("soft", false, nullptr), fake("hw1", true, "open: no device (0xFFFFFFED)"),
       fake("hw2", true, nullptr)},
      config, true);
  ASSERT_TRUE(second_hardware) << second_hardware.error();
  EXPECT_EQ(second_hardware->friendly_name(), "hw2");
  EXPECT_TRUE(second_hardware->is_hardware());

  auto fell_back = create_encoder(
      {fake("hw1", true, "open: no device (0xFFFFFFED)"), fake("soft", false, nullptr)}, config,
      true);
  ASSERT_TRUE(fell_back);
  EXPECT_EQ(fell_back->friendly_name(), "soft");
  EXPECT_FALSE(fell_back->is_hardware());

  auto all_fail = create_encoder({fake("hw1", true, "open: a"), fake("hw2", true, "open: b"),
                                  fake("soft", false, "set input type: c")},
                                 config, true);
  EXPECT_EQ(all_fail.error(), "hardware: open: b; software: set input type: c");
}

TEST(SystemEncoders, SoftwareEncoderProducesAKeyFrameFirst) {
  const auto candidates = platform::list_h264_encoders();
  auto encoder = create_encoder(candidates, {320, 240, 30, 1'000'000}, true);
  ASSERT_TRUE(encoder) << encoder.error();
  // No hardware encoder works on the test machines; whatever runs names itself.
  EXPECT_FALSE(encoder->friendly_name().empty());
  Bytes picture(320 * 240 * 3 / 2, 128);
  std::vector<EncodedPacket> packets;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(encoder->encode(picture, i * 33'333, i == 3));
    for (auto& p : encoder->take_pending()) packets.push_back(std::move(p));
  }
  ASSERT_EQ(packets.size(), 5U) << "one access unit per picture";
  EXPECT_TRUE(packets[0].is_key);
  EXPECT_TRUE(has_nal_type(packets[0].data, 7));
  EXPECT_FALSE(packets[1].is_key);
  EXPECT_TRUE(packets[3].is_key) << "forced key frame";
  EXPECT_TRUE(has_nal_type(packets[3].data, 7));
  EXPECT_EQ(packets[4].pts_us, 4 * 33'333);
}

}  // namespace
}  // namespace kestrin::capture
