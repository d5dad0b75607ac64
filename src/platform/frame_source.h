#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace kestrin::platform {

enum class CaptureKind : std::uint8_t { Screen, Window };

// One captured picture, valid only during the call that hands it over: 4 bytes per pixel
// B, G, R, A, rows `pitch` bytes apart. The content may be smaller than the picture, in
// which case only its top-left content_w x content_h part shows the source.
struct BgraFrame {
  std::span<const std::uint8_t> bytes;
  std::uint32_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t content_w = 0;
  std::uint32_t content_h = 0;
};

// Where a frame source delivers. Both calls come from the source's worker threads.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Asked before a picture is copied. Zero: go ahead (the sink counts it as taken now).
  // Otherwise how long to wait before asking again; changes meanwhile are kept.
  virtual std::chrono::nanoseconds admit_frame() = 0;
  virtual void frame_arrived(const BgraFrame& frame) = 0;
};

// A running capture of one screen or window.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The screen or window went away; no frame arrives any more.
  virtual bool closed() const = 0;
  // Ends delivery; once it returns the sink is called no more. Safe to call twice.
  virtual void stop() = 0;
};

struct FrameSourceOptions {
  bool cursor = true;
};

// Whether this desktop can capture screens and windows at all.
bool frame_capture_supported();

// Starts capturing; the sink gets the first picture as soon as possible, then one per
// change of the content.
Result<std::unique_ptr<FrameSource>> open_frame_source(CaptureKind kind, std::int64_t handle,
                                                       std::shared_ptr<FrameSink> sink,
                                                       FrameSourceOptions options = {});

}  // namespace kestrin::platform
