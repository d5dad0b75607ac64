#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/h264_encoder.h"

namespace kestrin::capture {

struct EncodedPacket {
  std::vector<std::uint8_t> data;  // one access unit, Annex-B
  std::int64_t pts_us = 0;
  bool is_key = false;  // holds an IDR slice (NAL type 5)
};

// Whether an Annex-B byte string holds a NAL unit of the given type.
bool has_nal_type(std::span<const std::uint8_t> data, std::uint8_t type);

// The SPS and PPS NAL units of an access unit, each with a 4-byte start code.
std::vector<std::uint8_t> parameter_sets_of(std::span<const std::uint8_t> data);

// An H.264 encoder of the capture thread: feeds NV12 pictures and collects access units,
// with the stream's parameter sets in front of every key frame that lacks them.
class H264Encoder {
 public:
  H264Encoder(std::unique_ptr<platform::H264Codec> codec, std::string friendly_name, bool hardware,
              std::uint32_t frame_rate);
  ~H264Encoder();
  H264Encoder(H264Encoder&&) = default;
  H264Encoder& operator=(H264Encoder&&) = default;

  const std::string& friendly_name() const { return friendly_name_; }
  bool is_hardware() const { return is_hardware_; }
  std::uint32_t frame_rate() const { return frame_rate_; }
  const std::vector<std::uint8_t>& sequence_header() const { return sequence_header_; }

  // Feeds one picture and collects what the encoder gives back into the pending packets.
  Result<void> encode(std::span<const std::uint8_t> nv12, std::int64_t pts_us, bool force_key);
  // The next packet the encoder holds, or none.
  Result<std::optional<EncodedPacket>> pull_output();
  std::deque<EncodedPacket> take_pending();
  // Ends the stream; packets still held are dropped.
  void shutdown();

 private:
  std::unique_ptr<platform::H264Codec> codec_;
  std::string friendly_name_;
  bool is_hardware_ = false;
  std::uint32_t frame_rate_ = 0;
  std::vector<std::uint8_t> sequence_header_;
  std::deque<EncodedPacket> pending_;
};

// The first encoder of the list that opens: hardware ones first when asked, then software.
// The failures read "hardware: …; software: …".
Result<H264Encoder> create_encoder(const std::vector<platform::H264EncoderCandidate>& candidates,
                                   const platform::H264Config& config, bool hardware_first);

}  // namespace kestrin::capture
