#include "platform/linux/pulse_mixer.h"

#include <algorithm>

namespace kestrin::platform {
namespace {

constexpr std::int64_t kRate = 48'000;
// A quiet gap longer than this before a stream starts, or comes back, is not sent.
constexpr std::int64_t kQuietFrames = kRate / 20;  // 50 ms
// A stream whose data came late and was moved later, time after time, lags the others; past
// this its next data is cut short to bring it back to when it arrived.
constexpr std::int64_t kMostLagFrames = kRate * 15 / 100;  // 150 ms
// A stream counts as running while it delivered within this time. A server that stalls
// for a while delivers every stream in a burst afterwards, not all at the same instant, so a
// stream is waited for across such a stall.
constexpr std::int64_t kRunningFrames = kRate / 2;  // 500 ms

}  // namespace

LoopbackMixer::LoopbackMixer(std::int64_t hold_frames) : hold_frames_(hold_frames) {}

void LoopbackMixer::add(std::uint32_t source, const float* data, std::size_t frames,
                        std::int64_t now, std::size_t after) {
  if (frames == 0) return;
  const auto count = static_cast<std::int64_t>(frames);
  if (!started_) {
    base_ = now - count;
    started_ = true;
  }
  Source& s = sources_[source];
  // New until some of its data is in the mix.
  const bool fresh = !s.placed;
  // Where its data would start if it ended when it arrived.
  const std::int64_t due = now - static_cast<std::int64_t>(after) - count;
  // A running stream goes on from its last frame: it may come in bursts, but its frames are
  // its clock. What comes after the mix went on without it (late, or back from a pause) goes
  // where the mix stands: a hole once, then the stream runs on from there. A new stream's
  // frames that the mix already handed out are dropped.
  // A stream back from a pause (quiet for a while, and its data far later than its last
  // frame) starts anew where it arrived.
  const bool paused = now - s.last_seen > kQuietFrames && due - s.cursor > kQuietFrames;
  std::int64_t start = fresh ? due : std::max(paused ? due : s.cursor, base_);
  std::int64_t skip = 0;
  if (fresh && start < base_) {
    skip = std::min(count, base_ - start);
  } else if (start - due > kMostLagFrames) {
    skip = std::min(count, start - due);
  }
  if (fresh) start += skip;
  // Nothing is waiting and every stream was quiet for a while: the quiet gap is not sent.
  if (mix_.empty() && start - base_ > kQuietFrames) base_ = start;
  s.cursor = start + count - skip;
  s.last_seen = now;
  if (skip == count) return;
  s.placed = true;

  const auto end_floats = static_cast<std::size_t>(s.cursor - base_) * 2;
  if (mix_.size() < end_floats) {
    mix_.resize(end_floats, 0.0F);
    if (!arrivals_.empty() && arrivals_.back().arrived == now) {
      arrivals_.back().end = s.cursor;
    } else {
      arrivals_.push_back({s.cursor, now});
    }
  }
  if (data != nullptr) {
    float* into = mix_.data() + static_cast<std::size_t>(start - base_) * 2;
    const float* from = data + static_cast<std::size_t>(skip) * 2;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count - skip) * 2; ++i) into[i] += from[i];
  }
}

void LoopbackMixer::remove(std::uint32_t source) { sources_.erase(source); }

std::size_t LoopbackMixer::ready(std::int64_t now) const {
  const auto end = base_ + static_cast<std::int64_t>(mix_.size() / 2);
  std::int64_t upto = end;
  std::size_t running = 0;
  std::int64_t slowest = end;
  for (const auto& [id, s] : sources_) {
    if (now - s.last_seen > kRunningFrames) continue;
    ++running;
    slowest = std::min(slowest, s.cursor);
  }
  if (running > 1) {
    // What arrived `hold_frames_` ago or earlier goes out whether all streams have it or not,
    // but not before its own time is that long past: a stream that was moved later must not
    // push the others out of step.
    std::int64_t waited = base_;
    for (const auto& arrival : arrivals_) {
      if (now - arrival.arrived >= hold_frames_) {
        waited = std::max(waited, std::min(arrival.end, now - hold_frames_));
      }
    }
    upto = std::min(end, std::max(slowest, waited));
  }
  return upto > base_ ? static_cast<std::size_t>(upto - base_) : 0;
}

void LoopbackMixer::take(std::size_t frames, std::vector<float>& out) {
  frames = std::min(frames, mix_.size() / 2);
  out.assign(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
  mix_.erase(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
  base_ += static_cast<std::int64_t>(frames);
  while (!arrivals_.empty() && arrivals_.front().end <= base_) arrivals_.pop_front();
}

}  // namespace kestrin::platform
