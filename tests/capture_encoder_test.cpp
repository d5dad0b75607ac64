#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "capture/encoder.h"
#include "h264_decode.h"
#include "platform/linux/encoder_avcodec.h"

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

// Sends one picture and returns the one access unit it gives.
Bytes encode_picture(platform::H264Codec& codec, const Bytes& picture, std::int64_t pts,
                     bool force_key) {
  if (auto sent = codec.send_picture(picture, pts, force_key); !sent) {
    ADD_FAILURE() << sent.error();
    return {};
  }
  std::vector<Bytes> units;
  for (;;) {
    auto received = codec.receive();
    if (!received) {
      ADD_FAILURE() << received.error();
      break;
    }
    if (!*received) break;
    units.push_back(std::move((*received)->data));
  }
  EXPECT_EQ(units.size(), 1U) << "access units for picture " << pts;
  return units.empty() ? Bytes{} : std::move(units.front());
}

// The golden stream (sequence header, then one access unit a picture) is what this test's
// `stream` was with the encoder of commit 6d23209, which took a fresh frame buffer for every
// picture: filling one frame instead must not change a byte. libx264's bytes are fixed by its
// settings, one thread and the library's version (Debian 12's libx264 164). A 240-pixel row
// sits in a 256-byte frame row, so the rows of both planes are copied apart.
TEST(SystemEncoders, Libx264GivesTheRecordedStreamForMovingPicturesAndKeyRequests) {
  constexpr std::uint32_t kWidth = 240, kHeight = 136, kFps = 5;  // a key frame every 20
  constexpr int kPictures = 36;
  const std::set<int> forced_keys = {4, 9, 10};
  auto codec = platform::open_avcodec_encoder("libx264", {kWidth, kHeight, kFps, 40'000}, 1);
  ASSERT_TRUE(codec) << codec.error();
  Bytes stream = (*codec)->sequence_header();
  ASSERT_TRUE(has_nal_type(stream, 7));
  for (int i = 0; i < kPictures; ++i) {
    const Bytes unit = encode_picture(**codec, test_support::moving_picture(kWidth, kHeight, i),
                                      i * 1'000'000 / kFps, forced_keys.contains(i));
    EXPECT_EQ(has_nal_type(unit, 5), i == 0 || forced_keys.contains(i) || i == 30) << i;
    stream.insert(stream.end(), unit.begin(), unit.end());
  }

  const auto golden =
      std::filesystem::path(KESTRIN_TEST_SOURCE_DIR) / "golden" / "libx264_moving_240x136.h264";
  std::ifstream file(golden, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << golden;
  const Bytes recorded{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto [ours, theirs] =
      std::mismatch(stream.begin(), stream.end(), recorded.begin(), recorded.end());
  EXPECT_TRUE(ours == stream.end() && theirs == recorded.end())
      << "the streams part at byte " << (ours - stream.begin()) << " of " << stream.size()
      << " (recorded: " << recorded.size() << ")";
}

// Caps libavutil's blocks (av_malloc and the frame and packet buffers) for one scope.
class AllocationCap {
 public:
  explicit AllocationCap(std::size_t bytes) { av_max_alloc(bytes); }
  ~AllocationCap() { av_max_alloc(INT_MAX); }  // libavutil's default
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;
};

// After the first picture the encoder fills the frame it has: with libavutil's blocks capped
// at half a 720p picture's luma (460 kB; an access unit at 2 Mbit/s stays within the one
// second rate buffer, 250 kB), the later pictures, a key frame among them, still go through.
TEST(SystemEncoders, Libx264TakesNoNewPictureBufferAfterTheFirstPicture) {
  constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  auto codec = platform::open_avcodec_encoder("libx264", {kWidth, kHeight, 30, 2'000'000});
  ASSERT_TRUE(codec) << codec.error();
  EXPECT_FALSE(
      encode_picture(**codec, test_support::moving_picture(kWidth, kHeight, 0), 0, false).empty());
  const AllocationCap cap(kWidth * kHeight / 2);
  for (int i = 1; i < 8; ++i) {
    const Bytes unit = encode_picture(**codec, test_support::moving_picture(kWidth, kHeight, i),
                                      i * 33'333, i == 4);
    ASSERT_FALSE(unit.empty()) << "picture " << i;
    EXPECT_EQ(has_nal_type(unit, 5), i == 4) << "picture " << i;
  }
}

}  // namespace
}  // namespace kestrin::capture
