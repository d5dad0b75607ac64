#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrin::capture {

// One converted picture, published by the frame handler for the capture thread.
struct Frame {
  std::vector<std::uint8_t> nv12;
  std::uint64_t seq = 0;  // 1 for the session's first publication, then one more each time
  std::uint32_t content_w = 0;
  std::uint32_t content_h = 0;
};

// The hand-over slot: always the newest frame once the first is published.
struct LatestFrame {
  std::mutex mutex;
  std::optional<Frame> slot;
  std::condition_variable frame_ready;
};

// With `lock` held on latest.mutex: waits until the slot holds a frame whose seq differs from
// last_seq, or until `timeout` has passed since the call. Returns with the lock held; true
// when there is such a frame.
bool wait_new_frame(LatestFrame& latest, std::unique_lock<std::mutex>& lock, std::uint64_t last_seq,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

}  // namespace kestrin::capture
