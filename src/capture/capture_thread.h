#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/first_report.h"
#include "base/result.h"
#include "capture/source_id.h"
#include "platform/frame_source.h"
#include "platform/h264_encoder.h"
#include "platform/monitors.h"
#include "shell/page_channel.h"

namespace kestrin::capture {

// What capture needs of the system; the real one is system_capture_services(), tests give
// their own.
struct CaptureServices {
  std::function<std::vector<platform::MonitorInfo>()> list_monitors;
  std::function<bool(std::int64_t)> is_window;
  std::function<bool(std::int64_t)> is_minimised;
  std::function<std::optional<platform::Rect>(std::int64_t)> window_frame_bounds;
  std::function<std::optional<platform::Rect>(std::int64_t)> window_rect;
  std::function<bool()> capture_supported;
  std::function<Result<std::unique_ptr<platform::FrameSource>>(
      SourceKind, std::int64_t, std::shared_ptr<platform::FrameSink>)>
      open_source;
  std::function<std::vector<platform::H264EncoderCandidate>()> encoders;
  // How long start_session waits for the capture thread's report.
  std::chrono::milliseconds ready_timeout{10'000};
};

std::shared_ptr<const CaptureServices> system_capture_services();

// The capture thread's report to start_session: the encoder it started.
struct ReadyInfo {
  std::string encoder;
  bool hardware = false;
};

struct CaptureThreadInputs {
  std::string source_id;
  std::uint32_t out_w = 0;
  std::uint32_t out_h = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> key_flag;
  std::shared_ptr<shell::PageChannel> channel;
  std::shared_ptr<const CaptureServices> services;
};

// The body of the "kestrin-capture" thread: sets up the frame source and the encoder,
// reports once on `ready`, then encodes and sends until stopped or the source is gone.
using CaptureReady = FirstReport<Result<ReadyInfo>>;
void capture_thread_main(CaptureThreadInputs inputs, CaptureReady ready);

inline constexpr const char* kCaptureUnsupportedText =
    "This desktop cannot capture the screen this way (needs the X server's Composite, Damage, "
    "XFixes and MIT-SHM extensions).";

}  // namespace kestrin::capture
