// Capture of real X11 windows and screens under Xvfb: a GTK window of the test draws moving
// content; the stream the channel receives is decoded again with libavcodec.
// The program's headers first: Xlib's macros (Bool, Status, ...) must not reach them.
#include "capture/session.h"
#include "fixture.h"
#include "platform/monitors.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "../h264_decode.h"
#include "moving_window.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Stands in for the page: keeps a copy of each message so that a test can look at the stream
// afterwards. Messages come from the capture thread while the test reads on the main thread, so
// messages_ is used only under mutex_.
class RecordingChannel : public PageChannel {
 public:
  std::uint64_t id() const override { return 11; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    // The span is only lent for the call, so the bytes are copied.
    messages_.emplace_back(message.begin(), message.end());
    return {};
  }
  // Returns copies, which the caller can go through without the lock while more messages arrive.
  // The first byte is the kind, so an empty message must not be sent.
  std::vector<Bytes> of_kind(std::uint8_t kind) {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& m : messages_) {
      if (m[0] == kind) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    // of_kind() takes the lock itself. Locking here as well would block forever, since std::mutex
    // cannot be locked twice by one thread. The kind byte is dropped and the JSON text remains.
    for (const auto& m : of_kind(3)) out.emplace_back(m.begin() + 1, m.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> messages_;
};

struct Decoded {
  int pictures = 0;
  int width = 0;
  int height = 0;
  bool error = false;
};

// The video messages' access units (after their 10-byte head) decoded as the page would.
Decoded decode(const std::vector<Bytes>& videos) {
  // The 10 bytes skipped are the kind, the key flag and the 8-byte time stamp.
  const test_support::DecodedStream stream = test_support::decode_h264(videos, 10);
  Decoded out{static_cast<int>(stream.pictures.size()), 0, 0, stream.errors != 0};
  if (!stream.pictures.empty()) {
    // The size of the last picture; it stays 0 x 0 when nothing could be decoded.
    out.width = stream.pictures.back().width;
    out.height = stream.pictures.back().height;
  }
  return out;
}

class CaptureX11Test : public ShellTest {
 protected:
  void TearDown() override {
    // Runs after tests that have already stopped the session too, so a second stop must do no
    // harm.
    capture::stop_session(capture_);
    ShellTest::TearDown();
  }

  // Starts on a blocking thread while the main loop keeps drawing.
  Result<capture::StartResult> start(const std::string& id, std::uint32_t tier = 1080) {
    std::optional<Result<capture::StartResult>> result;
    std::thread starter([&] {
      result.emplace(capture::start_session(capture_, {id, tier, 30, 4'000'000, false}, channel_,
                                            capture::system_capture_services()));
    });
    // The window is drawn by the main loop, so waiting in start_session on this thread would leave
    // the capture without new content. The thread refers to local variables and is joined before
    // they go.
    run_until([&] { return result.has_value(); }, 15s);
    starter.join();
    return std::move(*result);
  }

  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  capture::CaptureState capture_;
};

TEST_F(CaptureX11Test, WindowStreamDecodesAndFollowsTheWindow) {
  MovingWindow moving(320, 240);
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(moving.window())); }));
  run_for(300ms);
  auto started = start("window:" + std::to_string(moving.xid()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->width, 320U);
  EXPECT_EQ(started->height, 240U);
  EXPECT_FALSE(started->hardware);

  ASSERT_TRUE(run_until([&] { return channel_->of_kind(1).size() >= 20; }, 10s));
  auto videos = channel_->of_kind(1);
  EXPECT_EQ(videos[0][1], 1) << "the first picture is a key frame";
  const Decoded decoded = decode(videos);
  EXPECT_FALSE(decoded.error);
  // One picture for each message: no access unit was lost, split or left undecoded.
  EXPECT_EQ(decoded.pictures, static_cast<int>(videos.size()));
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);

  const std::size_t before_key = channel_->of_kind(1).size();
  capture::capture_key(capture_);
  // Waits for at least two more pictures, because one already under way at the time of the request
  // may still arrive as an ordinary one. The loop then accepts a key frame at any place among the
  // new ones.
  ASSERT_TRUE(run_until([&] { return channel_->of_kind(1).size() > before_key + 1; }));
  videos = channel_->of_kind(1);
  bool forced = false;
  for (std::size_t i = before_key; i < videos.size(); ++i) forced = forced || videos[i][1] == 1;
  EXPECT_TRUE(forced) << "capture_key forces a key frame";

  gtk_window_resize(moving.window(), 400, 300);
  ASSERT_TRUE(run_until([&] { return !channel_->states().empty(); }, 5s));
  // The text is compared whole, so the order of the JSON keys counts too.
  EXPECT_EQ(channel_->states()[0], R"({"msg":"400x300","t":"state","v":"resized"})");

  // Each step waits for its own message before the next begins, which fixes the order. An extra
  // message would shift the indexes and fail a later comparison.
  gtk_window_iconify(moving.window());
  ASSERT_TRUE(run_until([&] { return channel_->states().size() >= 2; }, 5s));
  EXPECT_EQ(channel_->states()[1], R"({"msg":"","t":"state","v":"minimized"})");
  gtk_window_deiconify(moving.window());
  ASSERT_TRUE(run_until([&] { return channel_->states().size() >= 3; }, 5s));
  EXPECT_EQ(channel_->states()[2], R"({"msg":"","t":"state","v":"restored"})");

  moving.destroy();
  ASSERT_TRUE(run_until([&] { return channel_->states().size() >= 4; }, 5s));
  EXPECT_EQ(channel_->states()[3], R"({"msg":"","t":"state","v":"gone"})");

  const auto stop_begin = std::chrono::steady_clock::now();
  capture::stop_session(capture_);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, 200ms);
}

TEST_F(CaptureX11Test, StillWindowRepeatsAboutTwiceASecondAndStopsQuickly) {
  MovingWindow moving(256, 144);
  moving.set_moving(false);
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(moving.window())); }));
  run_for(300ms);
  ASSERT_TRUE(start("window:" + std::to_string(moving.xid())));
  // Lets the pictures of the start pass, so that only the repeats of the still window are counted
  // after clear().
  run_for(500ms);
  channel_->clear();
  run_for(2000ms);
  const auto videos = channel_->of_kind(1);
  // Two repeats a second over 2 seconds make 4; one more or less is allowed for timing.
  EXPECT_GE(videos.size(), 3U);
  EXPECT_LE(videos.size(), 5U);

  // The window moves again so that the stop is timed while new pictures are being captured, not in
  // a pause between repeats.
  moving.set_moving(true);
  run_for(300ms);
  const auto stop_begin = std::chrono::steady_clock::now();
  capture::stop_session(capture_);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, 200ms);
}

TEST_F(CaptureX11Test, ScreenCapture) {
  MovingWindow moving(320, 240);
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& monitor = monitors.front();
  auto started = start("screen:" + std::to_string(monitor.handle), 720);
  ASSERT_TRUE(started) << started.error();
  // Taken from the same function the capture uses for its size, so the decoded pictures are
  // checked against it on a monitor of any size.
  const auto expected = capture::output_size(monitor.rect.width(), monitor.rect.height(), 720);
  EXPECT_EQ(started->width, expected.width);
  EXPECT_EQ(started->height, expected.height);
  ASSERT_TRUE(run_until([&] { return channel_->of_kind(1).size() >= 10; }, 10s));
  const auto videos = channel_->of_kind(1);
  const Decoded decoded = decode(videos);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(decoded.pictures, static_cast<int>(videos.size()));
  EXPECT_EQ(decoded.width, static_cast<int>(expected.width));
  EXPECT_EQ(decoded.height, static_cast<int>(expected.height));
  EXPECT_TRUE(channel_->states().empty());
}

}  // namespace
}  // namespace kestrin::shell::testing
