#include "capture/frame_handler.h"

#include <algorithm>

#include "capture/convert.h"

namespace kestrin::capture {

bool wait_new_frame(LatestFrame& latest, std::unique_lock<std::mutex>& lock, std::uint64_t last_seq,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return latest.frame_ready.wait_until(
      lock, deadline, [&] { return latest.slot.has_value() && latest.slot->seq != last_seq; });
}

FrameHandler::FrameHandler(std::shared_ptr<LatestFrame> latest, std::uint32_t out_w,
                           std::uint32_t out_h, std::chrono::milliseconds pacing_interval)
    : latest_(std::move(latest)),
      out_w_(out_w),
      out_h_(out_h),
      pacing_interval_(pacing_interval),
      // The first picture always passes.
      last_accept_(Clock::now() - std::chrono::seconds(1)) {}

std::chrono::milliseconds FrameHandler::pacing_for(std::uint32_t fps) {
  const std::uint32_t period = 1000 / std::max<std::uint32_t>(fps, 1);
  return std::chrono::milliseconds(period < 4 ? 0 : period - 4);
}

std::chrono::nanoseconds FrameHandler::admit_frame() {
  std::lock_guard lock(accept_mutex_);
  const auto now = Clock::now();
  const auto since = now - last_accept_;
  if (since < pacing_interval_) return pacing_interval_ - since;
  last_accept_ = now;
  return std::chrono::nanoseconds(0);
}

void FrameHandler::frame_arrived(const platform::BgraFrame& frame) {
  const std::uint32_t cw = std::min(frame.content_w, frame.width);
  const std::uint32_t ch = std::min(frame.content_h, frame.height);
  std::lock_guard scratch_lock(scratch_mutex_);
  scratch_.resize(std::size_t{out_w_} * out_h_ * 4);
  scale_letterbox(frame.bytes, frame.pitch, cw, ch, scratch_, out_w_, out_h_);

  std::lock_guard slot_lock(latest_->mutex);
  std::lock_guard published_lock(published_mutex_);
  ++published_;
  std::vector<std::uint8_t> buffer;
  if (latest_->slot) buffer = std::move(latest_->slot->nv12);
  buffer.resize(std::size_t{out_w_} * out_h_ * 3 / 2);
  bgra_to_nv12(scratch_, out_w_, out_h_, buffer);
  latest_->slot = Frame{std::move(buffer), published_, cw, ch};
  latest_->frame_ready.notify_all();
}

}  // namespace kestrin::capture
