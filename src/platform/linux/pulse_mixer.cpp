#include "platform/linux/pulse_mixer.h"

#include <algorithm>
#include <cstdlib>

namespace kestrin::platform {
namespace {

constexpr std::int64_t kRate = 48'000;
// A stream whose data strays this far from where the clock says it belongs is placed anew.
constexpr std::int64_t kResyncFrames = kRate / 20;  // 50 ms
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
  const auto [it, fresh] = sources_.try_emplace(source);
  Source& s = it->second;
  const std::int64_t due = now - static_cast<std::int64_t>(after) - count;
  std::int64_t start = s.cursor;
  if (fresh || std::llabs(start - due) > kResyncFrames) start = due;
  s.cursor = start + count;
  s.last_seen = now;
  // Nothing is waiting and every stream was quiet for a while: the quiet gap is not sent.
  if (mix_.empty() && start - base_ > kResyncFrames) base_ = start;
  // Frames the mix already handed out without this stream came too late and are dropped. The
  // rest keeps its place: moving it later would shift the stream for good, and the shifts of
  // several late deliveries add up until it is placed anew over its own sound.
  const std::int64_t late = std::max<std::int64_t>(base_ - start, 0);
  if (late >= count) return;

  const auto end_floats = static_cast<std::size_t>(start + count - base_) * 2;
  if (mix_.size() < end_floats) {
    mix_.resize(end_floats, 0.0F);
    if (!arrivals_.empty() && arrivals_.back().arrived == now) {
      arrivals_.back().end = start + count;
    } else {
      arrivals_.push_back({start + count, now});
    }
  }
  if (data != nullptr) {
    const auto skip = static_cast<std::size_t>(late) * 2;
    float* into = mix_.data() + static_cast<std::size_t>(start + late - base_) * 2;
    for (std::size_t i = skip; i < frames * 2; ++i) into[i - skip] += data[i];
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
    // What arrived `hold_frames_` ago or earlier goes out whether all streams have it or not.
    std::int64_t waited = base_;
    for (const auto& arrival : arrivals_) {
      if (now - arrival.arrived >= hold_frames_) waited = std::max(waited, arrival.end);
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
