#include "capture/messages.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace kestrin::capture {

bool send_frame(shell::PageChannel& channel, MessageKind kind, std::span<const std::uint8_t> header,
                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> message(1 + header.size() + payload.size());
  message[0] = static_cast<std::uint8_t>(kind);
  if (!header.empty()) std::memcpy(message.data() + 1, header.data(), header.size());
  if (!payload.empty()) {
    std::memcpy(message.data() + 1 + header.size(), payload.data(), payload.size());
  }
  return channel.send(message).ok();
}

std::array<std::uint8_t, 9> video_header(bool key, std::int64_t pts_us) {
  std::array<std::uint8_t, 9> header{};
  header[0] = key ? 1 : 0;
  const std::uint64_t time = pts_us > 0 ? static_cast<std::uint64_t>(pts_us) : 0;
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  return header;
}

std::string state_json(std::string_view v, std::string_view msg) {
  json::Writer writer;
  writer.begin_object()
      .key("msg")
      .string(msg)
      .key("t")
      .string("state")
      .key("v")
      .string(v)
      .end_object();
  return writer.take();
}

void send_state(shell::PageChannel& channel, std::string_view v, std::string_view msg) {
  const std::string text = state_json(v, msg);
  ignore_failure(send_frame(channel, MessageKind::State, {},
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

AudioSampleSink send_audio_samples(std::shared_ptr<shell::PageChannel> channel) {
  return [channel = std::move(channel)](std::span<const float> samples) {
    static_assert(sizeof(float) == 4);
    return send_frame(
        *channel, MessageKind::Audio, {},
        {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()});
  };
}

}  // namespace kestrin::capture
