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
  const std::size_t nv12_size = std::size_t{out_w_} * out_h_ * 3 / 2;
  // Scaling and conversion go in one pass into the spare buffer, outside the slot lock; the
  // slot then takes it and gives back the previous picture's buffer as the next spare.
  std::lock_guard scratch_lock(scratch_mutex_);
  const bool has_content = cw != 0 && ch != 0;
  if (has_content) {
    scratch_.resize(nv12_size);
    scale_to_nv12(frame.bytes, frame.pitch, cw, ch, scratch_, out_w_, out_h_);
  }

  std::lock_guard slot_lock(latest_->mutex);
  std::lock_guard published_lock(published_mutex_);
  ++published_;
  std::vector<std::uint8_t> buffer;
  if (latest_->slot) buffer = std::move(latest_->slot->nv12);
  if (has_content) {
    std::swap(buffer, scratch_);
  } else if (buffer.size() != nv12_size) {
    // Nothing to scale and no earlier picture: the letterbox of an empty source, all black.
    std::vector<std::uint8_t> black(std::size_t{out_w_} * out_h_ * 4, 0);
    buffer.resize(nv12_size);
    bgra_to_nv12(black, out_w_, out_h_, buffer);
  }
  // Without content the previous picture is published again under the new number.
  latest_->slot = Frame{std::move(buffer), published_, cw, ch};
  latest_->frame_ready.notify_all();
}

}  // namespace kestrin::capture
