#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/first_report.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"
#include "capture/audio.h"
#include "capture/capture_thread.h"
#include "capture/icons.h"
#include "capture/start_args.h"
#include "capture/thumbnails.h"
#include "shell/page_channel.h"

namespace kestrin::capture {

// The answer of a successful capture_start.
struct StartResult {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string encoder;
  bool hardware = false;
  std::optional<std::string> audio;
  std::optional<std::string> audio_error;

  // {"width":…,"height":…,"fps":…,"encoder":…,"hardware":…,"audio":…,"audioError":…}
  std::string to_json() const;
};

// The running capture: its thread and the flags it shares with it, and its sound if asked.
struct CaptureSession {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> key_flag;
  Thread capture_thread;
  std::optional<AudioHandle> audio_handle;
};

// The program's capture: its one session, the threads of starts that missed their deadline
// and the source list's icons and thumbnails. The app keeps one in its managed state; tests
// make their own. Going, it ends the session and joins those threads, so it must go before
// anything their services use.
struct CaptureState {
  CaptureState() = default;
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;
  ~CaptureState();

  Guarded<std::optional<CaptureSession>> slot;  // only to store, take out or flag a session
  LateThreads late_starts;
  IconCache icons;
  ThumbCache thumbs;
};

// Ends any running session of state, checks the source, sizes the output and starts the capture
// thread; waits for it to report its encoder (services->ready_timeout, 10 s). With
// args.audio, then starts sound as well (audio: the system's when null).
Result<StartResult> start_session(CaptureState& state, const StartArgs& args,
                                  std::shared_ptr<shell::PageChannel> channel,
                                  std::shared_ptr<const CaptureServices> services,
                                  std::shared_ptr<const AudioServices> audio = nullptr);
// Ends the running session, if any; returns once its threads have ended.
void stop_session(CaptureState& state);

// The capture commands, for the dispatcher. capture_start and capture_stop block (run them
// on the blocking pool); capture_key only flags the running session (main thread). Each
// answers JSON text.
Result<std::string> capture_start(CaptureState& state, StartArgs args,
                                  std::shared_ptr<shell::PageChannel> on_data);
Result<std::string> capture_stop(CaptureState& state);
std::string capture_key(CaptureState& state);

}  // namespace kestrin::capture
