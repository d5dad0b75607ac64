#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/latest_frame.h"
#include "platform/frame_source.h"

namespace kestrin::capture {

// Turns each captured picture into one NV12 picture at the session's output size and
// publishes it. Pictures arriving sooner than the pacing interval after the last one taken
// wait (the source keeps the change and asks again).
class FrameHandler final : public platform::FrameSink {
 public:
  using Clock = std::chrono::steady_clock;

  FrameHandler(std::shared_ptr<LatestFrame> latest, std::uint32_t out_w, std::uint32_t out_h,
               std::chrono::milliseconds pacing_interval);

  std::chrono::nanoseconds admit_frame() override;
  void frame_arrived(const platform::BgraFrame& frame) override;

  // Pacing of the capture thread's set-up: 1000 / fps - 4 ms, or 0 below 4 ms.
  static std::chrono::milliseconds pacing_for(std::uint32_t fps);

 private:
  const std::shared_ptr<LatestFrame> latest_;
  const std::uint32_t out_w_;
  const std::uint32_t out_h_;
  const Clock::duration pacing_interval_;

  std::mutex accept_mutex_;
  Clock::time_point last_accept_;

  std::mutex scratch_mutex_;  // before latest_->mutex, then published_mutex_
  std::vector<std::uint8_t> scratch_;

  std::mutex published_mutex_;
  std::uint64_t published_ = 0;
};

}  // namespace kestrin::capture
