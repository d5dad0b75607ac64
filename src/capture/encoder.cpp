#include "capture/encoder.h"

#include <array>
#include <utility>

namespace kestrin::capture {

bool has_nal_type(std::span<const std::uint8_t> data, std::uint8_t type) {
  if (data.size() < 4) return false;
  for (std::size_t p = 0; p + 3 < data.size();) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      if ((data[p + 3] & 0x1F) == type) return true;
      p += 3;
    } else {
      ++p;
    }
  }
  return false;
}

std::vector<std::uint8_t> parameter_sets_of(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> sets;
  // NAL payloads begin after each start code and end where the next start code begins.
  std::vector<std::pair<std::size_t, std::size_t>> units;  // payload begin, start code begin
  for (std::size_t p = 0; p + 3 <= data.size();) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      const std::size_t code_begin = (p > 0 && data[p - 1] == 0) ? p - 1 : p;
      units.emplace_back(p + 3, code_begin);
      p += 3;
    } else {
      ++p;
    }
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t begin = units[i].first;
    const std::size_t end = i + 1 < units.size() ? units[i + 1].second : data.size();
    if (begin >= end) continue;
    const std::uint8_t type = data[begin] & 0x1F;
    if (type != 7 && type != 8) continue;
    sets.insert(sets.end(), {0, 0, 0, 1});
    sets.insert(sets.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return sets;
}

H264Encoder::H264Encoder(std::unique_ptr<platform::H264Codec> codec, std::string friendly_name,
                         bool hardware, std::uint32_t frame_rate)
    : codec_(std::move(codec)),
      friendly_name_(std::move(friendly_name)),
      is_hardware_(hardware),
      frame_rate_(frame_rate) {
  if (codec_) sequence_header_ = codec_->sequence_header();
}

H264Encoder::~H264Encoder() { shutdown(); }

Result<void> H264Encoder::encode(std::span<const std::uint8_t> nv12, std::int64_t pts_us,
                                 bool force_key) {
  if (!codec_) return make_error("encoder: already shut down");
  if (auto sent = codec_->send_picture(nv12, pts_us, force_key); !sent) return sent;
  for (;;) {
    auto packet = pull_output();
    if (!packet) return std::move(packet).take_error();
    if (!*packet) return {};
    pending_.push_back(std::move(**packet));
  }
}

Result<std::optional<EncodedPacket>> H264Encoder::pull_output() {
  if (!codec_) return std::optional<EncodedPacket>{};
  auto received = codec_->receive();
  if (!received) return std::move(received).take_error();
  if (!*received) return std::optional<EncodedPacket>{};
  EncodedPacket packet;
  packet.data = std::move((*received)->data);
  packet.pts_us = (*received)->pts_us;
  packet.is_key = has_nal_type(packet.data, 5);
  if (packet.is_key) {
    if (!has_nal_type(packet.data, 7)) {
      if (!sequence_header_.empty()) {
        packet.data.insert(packet.data.begin(), sequence_header_.begin(), sequence_header_.end());
      }
    } else if (sequence_header_.empty()) {
      // An encoder that keeps its parameter sets in the stream: remember those of its first
      // IDR for key frames that come without them.
      sequence_header_ = parameter_sets_of(packet.data);
    }
  }
  return std::optional<EncodedPacket>{std::move(packet)};
}

std::deque<EncodedPacket> H264Encoder::take_pending() { return std::exchange(pending_, {}); }

void H264Encoder::shutdown() {
  codec_.reset();
  pending_.clear();
}

Result<H264Encoder> create_encoder(const std::vector<platform::H264EncoderCandidate>& candidates,
                                   const platform::H264Config& config, bool hardware_first) {
  std::string failures;
  const std::array<bool, 2> kinds{true, false};
  for (const bool hardware : std::span(kinds).subspan(hardware_first ? 0 : 1)) {
    std::string last_error = "no encoder found";
    for (const auto& candidate : candidates) {
      if (candidate.hardware != hardware || !candidate.open) continue;
      auto opened = candidate.open(config);
      if (!opened) {
        last_error = opened.error();
        continue;
      }
      return H264Encoder(std::move(*opened), candidate.friendly_name, hardware, config.fps);
    }
    append_alternative(failures, std::string(hardware ? "hardware: " : "software: ") + last_error);
  }
  return make_error(failures);
}

}  // namespace kestrin::capture
