#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace kestrin::platform {

// Mixes the record streams of several programs into one stereo track. Each stream's data is
// laid on a common timeline (frames of a steady clock): a stream that runs on continues
// where its own sample count says, however its deliveries bunch up; one that starts, or
// comes back after a pause, is placed so that its data ends when it arrived. Frames that no
// stream covered are silence.
class LoopbackMixer {
 public:
  // With two or more streams running, frames are handed out once every running stream has
  // delivered them, or `hold_frames` after the first stream's data for them arrived,
  // whichever comes first.
  explicit LoopbackMixer(std::int64_t hold_frames);

  // `frames` interleaved stereo frames of stream `source`, arriving at clock frame `now`
  // with `after` more frames of it behind them (a delivery read in pieces); null data is a
  // hole in the stream (silence).
  void add(std::uint32_t source, const float* data, std::size_t frames, std::int64_t now,
           std::size_t after = 0);
  void remove(std::uint32_t source);
  // Frames ready to be taken at clock frame `now`.
  std::size_t ready(std::int64_t now) const;
  // Moves the first `frames` ready frames into `out` (2 floats each).
  void take(std::size_t frames, std::vector<float>& out);

 private:
  struct Source {
    std::int64_t cursor = 0;     // the frame after its last data
    std::int64_t last_seen = 0;  // the clock frame of its last data
    bool placed = false;         // some of its data went into the mix
  };
  struct Arrival {
    std::int64_t end = 0;      // the mix reached this frame
    std::int64_t arrived = 0;  // at this clock frame
  };

  std::int64_t hold_frames_;
  std::map<std::uint32_t, Source> sources_;
  std::vector<float> mix_;  // frames from base_ on
  std::int64_t base_ = 0;
  std::deque<Arrival> arrivals_;  // how the end of the mix grew, oldest first
  bool started_ = false;
};

}  // namespace kestrin::platform
