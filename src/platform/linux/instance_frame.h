#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The single-instance socket's framing: a 4-byte little-endian length, then that many bytes.
namespace kestrin::platform {

std::string frame_instance_message(std::string_view message);

// Reads one framed message as its bytes arrive, in pieces of any size.
class InstanceFrameReader {
 public:
  enum class State { kReading, kDone, kTooLarge };

  explicit InstanceFrameReader(std::size_t max_size) : max_size_(max_size) {}

  // Takes bytes up to the message's end; returns how many it took.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // The message once state() is kDone.
  std::string take() { return std::move(message_); }

 private:
  std::size_t max_size_;
  State state_ = State::kReading;
  unsigned char header_[4] = {};
  std::size_t header_got_ = 0;
  std::uint32_t size_ = 0;
  std::string message_;
};

}  // namespace kestrin::platform
