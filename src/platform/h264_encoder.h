#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrin::platform {

struct H264Config {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 6'000'000;
};

struct H264Output {
  std::vector<std::uint8_t> data;  // one access unit, Annex-B
  std::int64_t pts_us = 0;
};

// One open H.264 encoder: NV12 pictures in, Annex-B access units out. Pictures are taken
// synchronously (send, then receive until none is left). Destroying it ends the stream.
class H264Codec {
 public:
  virtual ~H264Codec() = default;
  // SPS and PPS in Annex-B form when the encoder gives them apart from the stream, else empty.
  virtual std::vector<std::uint8_t> sequence_header() const = 0;
  // nv12: width x height luma bytes, then width x height / 2 interleaved chroma bytes.
  virtual Result<void> send_picture(std::span<const std::uint8_t> nv12, std::int64_t pts_us,
                                    bool force_key) = 0;
  // The next encoded picture, or none when the encoder needs more input.
  virtual Result<std::optional<H264Output>> receive() = 0;
};

// An encoder the system offers; open() configures it for one stream.
struct H264EncoderCandidate {
  std::string friendly_name;
  bool hardware = false;
  std::function<Result<std::unique_ptr<H264Codec>>(const H264Config&)> open;
};

// Every H.264 encoder the system offers, hardware ones first, in the order to try them.
std::vector<H264EncoderCandidate> list_h264_encoders();

}  // namespace kestrin::platform
