/*
 * Captures system sound on a background thread and passes it to a page channel as interleaved
 * stereo floats. choose_audio picks the mode for a source and calls start_audio, which runs
 * audio_thread_main on a new thread and waits, up to a deadline, for its first report: a label or
 * an error. The capture thread alone opens, reads and stops the stream. It shares one atomic stop
 * flag with the AudioHandle, which sets the flag and joins the thread when stopped, assigned over
 * or destroyed.
 */
#include "capture/audio.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/process_tree.h"
#include "platform/windows.h"

namespace kestrin::capture {
namespace {

using namespace std::chrono_literals;

// A frame is two floats, so 960 frames are 1920 floats, and 20 ms of them means 48 kHz. This is a
// minimum per send, not a fixed size: packets of 441 frames give 882, 1764, then 2646 floats, and
// all 2646 go out together.
constexpr std::size_t kChunkFloats = 1920;  // 960 frames, 20 ms
// Fewer than 1920 floats are pending when a packet arrives, so one of up to 1088 frames (2176
// floats) fits without the buffer growing.
constexpr std::size_t kBufferFloats = 4096;
// Also bounds how long a quiet stream can delay the next look at the stop flag, and so the join in
// stop_audio.
constexpr auto kPacketWait = 100ms;

// Either stream and label are set, or stream is null and error says why.
struct Opened {
  std::unique_ptr<platform::LoopbackStream> stream;
  const char* label = nullptr;
  std::string error;
};

// OneProgram has no second choice here; its fallback is a new start_audio call. The other mode
// drops to the default output, which no longer leaves out this process's own sound, and the label
// tells the caller which one it got. If both fail, the error carries both texts.
Opened open_stream(const AudioThreadInputs& in) {
  auto& loopback = *in.services->loopback;
  if (in.mode == AudioMode::OneProgram) {
    auto one = loopback.process_loopback(in.target_pid, true, in.services->activation_timeout);
    if (!one.stream) return {nullptr, nullptr, loopback_failure_text(one.failure)};
    return {std::move(one.stream), kOneProgramLabel, {}};
  }
  auto others = loopback.process_loopback(in.own_pid, false, in.services->activation_timeout);
  if (others.stream) return {std::move(others.stream), kAllButSelfLabel, {}};
  auto all = loopback.default_output();
  if (all.stream) return {std::move(all.stream), kAllSoundLabel, {}};
  std::string error = loopback_failure_text(others.failure);
  append_alternative(error, loopback_failure_text(all.failure));
  return {nullptr, nullptr, std::move(error)};
}

}  // namespace

std::string loopback_failure_text(const platform::LoopbackFailure& failure) {
  using platform::LoopbackStep;
  switch (failure.step) {
    case LoopbackStep::Activate:
      return "activate: " + failure.message;
    case LoopbackStep::TimedOut:
      return "process loopback timed out";
    case LoopbackStep::ActivateResult:
      return "activate result: " + failure.message;
    case LoopbackStep::ProcessLoopback:
      return "process loopback: " + failure.message;
    case LoopbackStep::NoClient:
      return "no audio client";
    case LoopbackStep::Connect:
      return "mm: " + failure.message;
    case LoopbackStep::Endpoint:
      return "endpoint: " + failure.message;
    case LoopbackStep::Client:
      return "client: " + failure.message;
  }
  // Reached only by a step value outside the cases above; with no default label, the compiler can
  // warn when a new step is left out.
  return failure.message;
}

// Built once, on the first call, even if several threads race to it; later calls share the same
// constant object.
std::shared_ptr<const AudioServices> system_audio_services() {
  static const auto services = [] {
    auto s = std::make_shared<AudioServices>();
    s->loopback = platform::system_audio_loopback();
    s->own_process_id = platform::current_process_id;
    s->window_process_id = platform::window_process_id;
    return std::shared_ptr<const AudioServices>(std::move(s));
  }();
  return services;
}

AudioHandle::AudioHandle(std::shared_ptr<std::atomic<bool>> stop, const char* label, Thread thread)
    : stop_(std::move(stop)), label_(label), thread_(std::move(thread)) {}

// Moving an optional leaves the source engaged, so exchange empties it; otherwise the moved-from
// handle would try to join a thread it no longer owns.
AudioHandle::AudioHandle(AudioHandle&& other) noexcept
    : stop_(std::move(other.stop_)),
      label_(other.label_),
      thread_(std::exchange(other.thread_, std::nullopt)) {}

AudioHandle& AudioHandle::operator=(AudioHandle&& other) noexcept {
  if (this != &other) {
    // The thread already held must end before its flag and thread object are overwritten, so
    // assignment can block.
    stop_audio(*this);
    stop_ = std::move(other.stop_);
    label_ = other.label_;
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

AudioHandle::~AudioHandle() { stop_audio(*this); }

// The flag is set before the join, or the capture loop would not end. Taking the thread out of the
// handle makes a second call, or one on a moved-from handle, do nothing.
void stop_audio(AudioHandle& handle) {
  if (handle.stop_) handle.stop_->store(true);
  if (auto thread = std::exchange(handle.thread_, std::nullopt)) thread->join();
}

Result<AudioHandle> start_audio(LateThreads& late_starts,
                                std::shared_ptr<shell::PageChannel> channel, std::uint32_t own_pid,
                                AudioMode mode, std::uint32_t target_pid,
                                std::shared_ptr<const AudioServices> services) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Read before services is moved into the inputs below.
  const auto deadline = std::chrono::steady_clock::now() + services->start_timeout;
  auto inputs = std::make_shared<AudioThreadInputs>(
      AudioThreadInputs{mode, target_pid, send_audio_samples(std::move(channel)), stop, own_pid,
                        std::move(services)});
  auto started = start_with_first_report<Result<const char*>>(
      {"kestrin-audio", 0}, deadline, [inputs = std::move(inputs)](AudioReady ready) {
        // Moves the inputs out of their shared holder, so this callable is good for one run.
        audio_thread_main(std::move(*inputs), std::move(ready));
      });
  if (!started) return std::move(started).take_error();
  std::optional<Result<const char*>>& answer = started->report;
  if (!answer) {
    stop->store(true);
    // Joining here could block past the deadline, so late_starts takes the thread. With stop
    // already set, a stream that opens late skips the capture loop and is stopped at once.
    late_starts.keep(std::move(started->thread));
    return make_error(kAudioStartTimedOutText);
  }
  if (!*answer) {
    stop->store(true);
    // The join is short: after reporting an error the thread returns without capturing.
    started->thread.join();
    return std::move(*answer).take_error();
  }
  return AudioHandle(std::move(stop), **answer, std::move(started->thread));
}

Result<AudioHandle> start_audio_with_fallback(LateThreads& late_starts,
                                              Result<AudioHandle> one_program,
                                              std::optional<std::string>& audio_error,
                                              std::shared_ptr<shell::PageChannel> channel,
                                              std::uint32_t own_pid,
                                              std::shared_ptr<const AudioServices> services) {
  if (one_program) return one_program;
  // Set before the second attempt and kept if that succeeds, so a choice can hold both a working
  // handle and the reason one-program capture failed.
  audio_error = one_program.error() + kAudioFallbackSuffix;
  return start_audio(late_starts, std::move(channel), own_pid, AudioMode::AllButSelf, 0,
                     std::move(services));
}

AudioChoice choose_audio(LateThreads& late_starts, SourceKind kind, std::int64_t source_handle,
                         std::shared_ptr<shell::PageChannel> channel,
                         std::shared_ptr<const AudioServices> services) {
  AudioChoice choice;
  const std::uint32_t own_pid = services->own_process_id();
  Result<AudioHandle> started = make_error("");
  if (kind == SourceKind::Screen) {
    started =
        start_audio(late_starts, std::move(channel), own_pid, AudioMode::AllButSelf, 0, services);
  } else {
    const std::uint32_t target = services->window_process_id(source_handle).value_or(0);
    // channel and services are copied here because the fallback may still need them.
    auto one = start_audio(late_starts, channel, own_pid, AudioMode::OneProgram, target, services);
    started = start_audio_with_fallback(late_starts, std::move(one), choice.audio_error,
                                        std::move(channel), own_pid, services);
  }
  if (started) {
    choice.audio = started->label();
    choice.handle.emplace(std::move(*started));
  } else {
    // The second failure replaces the first.
    choice.audio_error = started.error();
  }
  return choice;
}

void audio_thread_main(AudioThreadInputs inputs, AudioReady ready) {
  Opened opened = open_stream(inputs);
  if (!opened.stream) {
    ready.send(make_error(std::move(opened.error)));
    return;
  }
  auto& stream = *opened.stream;
  if (auto initialised = stream.initialize(); !initialised) {
    ready.send(make_error("audio init: " + initialised.error()));
    return;
  }
  if (auto started = stream.start(); !started) {
    ready.send(make_error(started.error()));
    return;
  }
  // Sent only once the stream is running, so a handle exists only for a capture that started.
  ready.send(opened.label);

  auto& stop = *inputs.stop;
  std::vector<float> buffer;
  buffer.reserve(kBufferFloats);
  while (!stop.load()) {
    // A wait that ends without a signal flushes a partial chunk, so the tail of a sound is not
    // held until more arrives.
    if (!stream.wait(kPacketWait) && !buffer.empty()) {
      if (!inputs.sink(buffer)) {
        stop.store(true);
        break;
      }
      buffer.clear();
    }
    while (true) {
      auto size = stream.next_packet_size();
      if (!size || *size == 0) break;
      auto packet = stream.get_packet();
      if (!packet) break;
      const std::size_t floats = std::size_t{packet->frames} * 2;
      if (packet->silent || packet->data == nullptr) {
        // Silence becomes zeros of equal length, which keeps the later samples at their right
        // time.
        buffer.resize(buffer.size() + floats, 0.0F);
      } else {
        buffer.insert(buffer.end(), packet->data, packet->data + floats);
      }
      // The samples are copied out first, since packet data is valid only until its release.
      ignore_failure(stream.release_packet(packet->frames));
      if (buffer.size() >= kChunkFloats) {
        if (!inputs.sink(buffer)) {
          // The break leaves only the inner loop; the flag is what ends the outer one.
          stop.store(true);
          break;
        }
        buffer.clear();
      }
    }
  }
  ignore_failure(stream.stop());
}

}  // namespace kestrin::capture
