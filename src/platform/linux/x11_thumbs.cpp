// One picture of a screen or window, taken through the capture's frame source: a window's
// composite pixmap holds its own content even where other windows cover it.
#include "platform/window_list.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/linux/x11_connection.h"

namespace kestrin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstFrameTimeout{1500};
// Without a compositing manager a window gets its pixmap only when the capture redirects it,
// and the program repaints into it a moment later: the picture is taken once it settles.
constexpr milliseconds kSettleQuiet{60};
constexpr milliseconds kSettleLimit{400};

class SnapshotSink final : public FrameSink {
 public:
  explicit SnapshotSink(SnapshotLook look) : look_(std::move(look)) {}

  std::chrono::nanoseconds admit_frame() override { return std::chrono::nanoseconds(0); }

  void frame_arrived(const BgraFrame& frame) override {
    {
      // Under the lock: the look sees one picture at a time whichever thread delivers it.
      std::lock_guard lock(mutex_);
      look_(frame);
      empty_ = frame.content_w == 0 || frame.content_h == 0;
      ++frames_;
    }
    arrived_.notify_all();
  }

  // Waits until more than `seen` frames arrived or the deadline passed; the count now.
  std::uint64_t wait_beyond(std::uint64_t seen, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, deadline, [&] { return frames_ > seen; });
    return frames_;
  }

  bool last_was_empty() {
    std::lock_guard lock(mutex_);
    return empty_;
  }

 private:
  std::mutex mutex_;
  SnapshotLook look_;
  std::condition_variable arrived_;
  bool empty_ = true;
  std::uint64_t frames_ = 0;
};

bool compositing_manager_running() {
  bool running = false;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    running = XGetSelectionOwner(display, selection) != None;
  });
  return running;
}

// An unmapped window (minimised, on another desktop, withdrawn) has no content to give; asked
// first, so that the capture does not wait in vain for its first picture.
bool window_viewable(std::int64_t window) {
  if (window <= 0 || window > 0x1FFFFFFF) return false;
  bool viewable = false;
  x11::with_query_connection([&](x11::Connection& connection) {
    XWindowAttributes attributes;
    viewable = XGetWindowAttributes(connection.get(), static_cast<Window>(window), &attributes) &&
               attributes.map_state == IsViewable;
  });
  return viewable;
}

}  // namespace

Result<void> snapshot_source_frames(CaptureKind kind, std::int64_t handle, SnapshotLook look) {
  if (kind == CaptureKind::Window && !window_viewable(handle)) {
    return make_error("snapshot: the window is not on screen");
  }
  auto sink = std::make_shared<SnapshotSink>(std::move(look));
  FrameSourceOptions options;
  options.cursor = false;
  auto source = open_frame_source(kind, handle, sink, options);
  if (!source) return std::move(source).take_error();

  const auto started = Clock::now();
  std::uint64_t frames = sink->wait_beyond(0, started + kFirstFrameTimeout);
  if (frames > 0 && kind == CaptureKind::Window && !compositing_manager_running()) {
    const auto limit = started + kSettleLimit;
    for (;;) {
      const auto quiet_until = std::min(Clock::now() + kSettleQuiet, limit);
      const std::uint64_t now_seen = sink->wait_beyond(frames, quiet_until);
      if (now_seen == frames || Clock::now() >= limit) break;
      frames = now_seen;
    }
  }
  (*source)->stop();
  if (frames == 0) return make_error("snapshot: no picture arrived");
  if (sink->last_was_empty()) return make_error("snapshot: the picture is empty");
  return {};
}

Result<BgraImage> snapshot_source(CaptureKind kind, std::int64_t handle) {
  BgraImage image;
  auto taken = snapshot_source_frames(kind, handle, [&image](const BgraFrame& frame) {
    image.width = frame.content_w;
    image.height = frame.content_h;
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4,
                  frame.bytes.data() + static_cast<std::size_t>(y) * frame.pitch,
                  static_cast<std::size_t>(image.width) * 4);
    }
  });
  if (!taken) return std::move(taken).take_error();
  return image;
}

}  // namespace kestrin::platform
