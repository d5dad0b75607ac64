// Any bytes as what a later start sends the running instance, arriving in pieces of any size:
// no crash, no sanitizer report, the same message however the bytes were split, and every
// hand-over that decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/instance_frame.h"
#include "platform/single_instance.h"
#include "shell/single_instance.h"

using namespace kestrin;
using Reader = platform::InstanceFrameReader;

namespace {

// Small enough that the fuzzer reaches the too-large refusal.
constexpr std::size_t kMax = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Reader whole(kMax);
  const std::size_t whole_used = whole.feed(bytes);
  Reader split(kMax);
  std::size_t used = 0;
  while (used < bytes.size() && split.state() == Reader::State::kReading) {
    const std::size_t took = split.feed(bytes.substr(used, piece));
    if (took == 0 || took > piece) __builtin_trap();
    used += took;
  }
  if (whole.state() != split.state() || whole_used != used) __builtin_trap();
  if (whole.state() != Reader::State::kDone) return 0;

  const std::string message = whole.take();
  if (split.take() != message || message.size() > kMax) __builtin_trap();
  if (platform::frame_instance_message(message) != bytes.substr(0, used)) __builtin_trap();
  if (auto handoff = shell::decode_handoff(message)) {
    if (shell::encode_handoff(*handoff) != message) __builtin_trap();
  }
  return 0;
}
