#include "platform/linux/instance_frame.h"

#include <algorithm>

namespace kestrin::platform {

std::string frame_instance_message(std::string_view message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  std::string bytes;
  bytes.reserve(4 + message.size());
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
  bytes.append(message);
  return bytes;
}

std::size_t InstanceFrameReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  if (state_ != State::kReading) return used;
  while (header_got_ < 4 && used < bytes.size()) {
    header_[header_got_++] = static_cast<unsigned char>(bytes[used++]);
    if (header_got_ < 4) continue;
    size_ = header_[0] | (header_[1] << 8) | (header_[2] << 16) | (std::uint32_t(header_[3]) << 24);
    if (size_ > max_size_) {
      state_ = State::kTooLarge;
      return used;
    }
  }
  if (header_got_ < 4) return used;
  // The buffer grows with what arrived, not with what the header promises.
  const std::size_t take = std::min<std::size_t>(size_ - message_.size(), bytes.size() - used);
  message_.append(bytes.substr(used, take));
  used += take;
  if (message_.size() == size_) state_ = State::kDone;
  return used;
}

}  // namespace kestrin::platform
