#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace kestrin::platform {

// What the computer plays, captured back as 48000 Hz interleaved stereo 32-bit floats.

// One packet of captured sound. `data` holds 2 x frames floats, or is null when the packet
// is silence.
struct LoopbackPacket {
  const float* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;
};

// A loopback stream, used by one thread: initialise, start, then wait and drain.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  // Sets up the stream in the format above.
  virtual Result<void> initialize() = 0;
  // Sound flows from here on.
  virtual Result<void> start() = 0;
  // Waits at most `timeout` for the stream to signal that packets arrived; false otherwise.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Frames in the next packet; 0 when none is waiting.
  virtual Result<std::uint32_t> next_packet_size() = 0;
  // The next packet, valid until release_packet.
  virtual Result<LoopbackPacket> get_packet() = 0;
  virtual Result<void> release_packet(std::uint32_t frames) = 0;
  virtual Result<void> stop() = 0;
};

// The step at which getting a stream failed; the capture code words its texts after it.
enum class LoopbackStep {
  // Process loopback: reaching the sound server, running out of its wait, reading the
  // server's answer, the loopback itself being impossible, no stream coming back.
  Activate,
  TimedOut,
  ActivateResult,
  ProcessLoopback,
  NoClient,
  // Default output: reaching the server, finding the output, making its stream.
  Connect,
  Endpoint,
  Client,
};

struct LoopbackFailure {
  LoopbackStep step = LoopbackStep::Activate;
  std::string message;  // "call: message (0x…)", or a plain reason
};

// A stream, or why there is none.
struct LoopbackActivation {
  std::unique_ptr<LoopbackStream> stream;
  LoopbackFailure failure;  // meaningful only without a stream
};

class AudioLoopback {
 public:
  virtual ~AudioLoopback() = default;
  // The sound of the process tree of `pid` (include), or of everything but that tree
  // (exclude); streams that start later join in. Gives up after `timeout`.
  virtual LoopbackActivation process_loopback(std::uint32_t pid, bool include,
                                              std::chrono::milliseconds timeout) = 0;
  // Everything the default output plays.
  virtual LoopbackActivation default_output() = 0;
};

// The system's sound server (PulseAudio, or what serves its protocol).
std::shared_ptr<AudioLoopback> system_audio_loopback();

}  // namespace kestrin::platform
