#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace kestrin::shell {

// A channel the page created and passed as a command argument. The native side sends binary
// messages on it from any thread; the page receives each whole, as an ArrayBuffer, in the
// order sent. A send fails once the page that owns the channel is gone, so that the threads
// feeding it can stop.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual std::uint64_t id() const = 0;
  virtual Result<void> send(std::span<const std::uint8_t> message) = 0;
};

}  // namespace kestrin::shell
