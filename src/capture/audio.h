#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/first_report.h"
#include "base/result.h"
#include "base/thread.h"
#include "capture/messages.h"
#include "capture/source_id.h"
#include "platform/audio_loopback.h"
#include "shell/page_channel.h"

namespace kestrin::capture {

// What to capture.
enum class AudioMode : std::uint8_t {
  AllButSelf = 0,  // everything but this program's process tree (the target is not used)
  OneProgram = 1,  // only the target's process tree
};

// What the running capture holds; the label becomes `audio` of the start result.
inline constexpr const char* kOneProgramLabel = "one program";
inline constexpr const char* kAllButSelfLabel = "all sound except Kestrin";
inline constexpr const char* kAllSoundLabel = "all sound (including Kestrin)";

inline constexpr const char* kAudioFallbackSuffix = "; using all sound instead";
inline constexpr const char* kAudioStartTimedOutText = "audio start timed out";

// What sound capture needs of the system; tests give their own.
struct AudioServices {
  std::shared_ptr<platform::AudioLoopback> loopback;
  std::function<std::uint32_t()> own_process_id;
  // The process that owns a shared window, if the window says.
  std::function<std::optional<std::uint32_t>(std::int64_t)> window_process_id;
  // How long start_audio waits for the thread's report.
  std::chrono::milliseconds start_timeout{8'000};
  // How long getting a process loopback stream may take.
  std::chrono::milliseconds activation_timeout{5'000};
};

std::shared_ptr<const AudioServices> system_audio_services();

// A running "kestrin-audio" thread. Dropping the handle stops and joins the thread.
class AudioHandle {
 public:
  AudioHandle(std::shared_ptr<std::atomic<bool>> stop, const char* label, Thread thread);
  AudioHandle(AudioHandle&& other) noexcept;
  AudioHandle& operator=(AudioHandle&& other) noexcept;
  ~AudioHandle();

  const char* label() const { return label_; }
  bool has_thread() const { return thread_.has_value(); }

 private:
  friend void stop_audio(AudioHandle& handle);

  std::shared_ptr<std::atomic<bool>> stop_;
  const char* label_;
  std::optional<Thread> thread_;
};

// Sets the handle's stop flag and joins its thread, if it still has one.
void stop_audio(AudioHandle& handle);

// Starts the audio thread sending on `channel`, and waits (services.start_timeout) until it
// reports that sound flows (the handle, with its label) or why it cannot (the text). A thread
// that misses the deadline is told to stop and left in late_starts.
Result<AudioHandle> start_audio(LateThreads& late_starts,
                                std::shared_ptr<shell::PageChannel> channel, std::uint32_t own_pid,
                                AudioMode mode, std::uint32_t target_pid,
                                std::shared_ptr<const AudioServices> services);

// After a OneProgram start: a handle passes through; an error e1 becomes the audio error
// "e1; using all sound instead" and the answer is an AllButSelf start.
Result<AudioHandle> start_audio_with_fallback(LateThreads& late_starts,
                                              Result<AudioHandle> one_program,
                                              std::optional<std::string>& audio_error,
                                              std::shared_ptr<shell::PageChannel> channel,
                                              std::uint32_t own_pid,
                                              std::shared_ptr<const AudioServices> services);

// Sound for a capture of a screen (all but this program) or a window (its program, else all
// but this program). An audio failure never fails the capture: it only leaves a text.
struct AudioChoice {
  std::optional<AudioHandle> handle;
  std::optional<std::string> audio;
  std::optional<std::string> audio_error;
};
AudioChoice choose_audio(LateThreads& late_starts, SourceKind kind, std::int64_t source_handle,
                         std::shared_ptr<shell::PageChannel> channel,
                         std::shared_ptr<const AudioServices> services);

// The error text for a failed loopback step.
std::string loopback_failure_text(const platform::LoopbackFailure& failure);

// The audio thread's report: the label, or why there is no sound.
using AudioReady = FirstReport<Result<const char*>>;

struct AudioThreadInputs {
  AudioMode mode = AudioMode::AllButSelf;
  std::uint32_t target_pid = 0;
  AudioSampleSink sink;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t own_pid = 0;
  std::shared_ptr<const AudioServices> services;
};

// The body of the "kestrin-audio" thread: gets its stream, reports once on `ready`, then
// sends chunks of at least 1920 floats, or what it holds after 100 ms without sound, until
// stopped or a send fails.
void audio_thread_main(AudioThreadInputs inputs, AudioReady ready);

}  // namespace kestrin::capture
