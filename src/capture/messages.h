#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/page_channel.h"

namespace kestrin::capture {

// The first byte of every capture message on the page channel.
enum class MessageKind : std::uint8_t { Video = 1, Audio = 2, State = 3 };

// One message: kind, header, payload, assembled in one buffer of its final size. False when
// the channel refused it.
bool send_frame(shell::PageChannel& channel, MessageKind kind, std::span<const std::uint8_t> header,
                std::span<const std::uint8_t> payload);

// The 9-byte header of a video message: key flag, then the time in microseconds
// (unsigned 64-bit little-endian; 0 for a time that is not positive).
std::array<std::uint8_t, 9> video_header(bool key, std::int64_t pts_us);

// A state change, as compact JSON {"msg":…,"t":"state","v":…}. Failures are ignored: the
// channel itself is what failed.
void send_state(shell::PageChannel& channel, std::string_view v, std::string_view msg);
std::string state_json(std::string_view v, std::string_view msg);

// The audio thread's sample callback: interleaved stereo float samples as one message.
using AudioSampleSink = std::function<bool(std::span<const float>)>;
AudioSampleSink send_audio_samples(std::shared_ptr<shell::PageChannel> channel);

}  // namespace kestrin::capture
