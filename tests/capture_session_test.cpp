// The capture session and its thread over fake frame sources and encoders.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "capture/session.h"

namespace kestrin::capture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class RecordingChannel : public shell::PageChannel {
 public:
  std::uint64_t id() const override { return 7; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (fail_) return make_error("page gone");
    messages_.emplace_back(message.begin(), message.end());
    changed_.notify_all();
    return {};
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      if (m[0] == 3) out.emplace_back(m.begin() + 1, m.end());
    }
    return out;
  }
  std::vector<Bytes> videos() {
    std::vector<Bytes> out;
    for (auto& m : messages()) {
      if (m[0] == 1) out.push_back(m);
    }
    return out;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
      lock.unlock();
      if (done()) return true;
      lock.lock();
      // Woken by each message, and now and then for conditions no message announces.
      changed_.wait_for(lock, 20ms);
      if (std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        return done();
      }
    }
  }
  void fail() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> messages_;
  bool fail_ = false;
};

// A source that redraws every few milliseconds while `moving`, at the size it is given.
class FakeSource : public platform::FrameSource {
 public:
  FakeSource(std::shared_ptr<platform::FrameSink> sink, std::atomic<bool>& moving,
             std::atomic<std::uint32_t>& width, std::atomic<bool>& closed, std::atomic<int>& stops)
      : sink_(std::move(sink)), moving_(moving), width_(width), closed_(closed), stops_(stops) {
    auto started = Thread::start({"fake-source", 0}, [this] { run(); });
    thread_ = std::move(*started);
  }
  ~FakeSource() override { stop(); }
  bool closed() const override { return closed_.load(); }
  void stop() override {
    if (stopped_.exchange(true)) return;
    thread_.join();
    ++stops_;
  }

 private:
  void run() {
    bool first = true;
    std::uint8_t shade = 0;
    while (!stopped_.load()) {
      if ((first || moving_.load()) && sink_->admit_frame().count() == 0) {
        const std::uint32_t w = width_.load(), h = 120;
        Bytes pixels(std::size_t{w} * h * 4, shade++);
        sink_->frame_arrived({pixels, w * 4, w, h, w, h});
        first = false;
      }
      std::this_thread::sleep_for(3ms);
    }
  }

  std::shared_ptr<platform::FrameSink> sink_;
  std::atomic<bool>& moving_;
  std::atomic<std::uint32_t>& width_;
  std::atomic<bool>& closed_;
  std::atomic<int>& stops_;
  std::atomic<bool> stopped_{false};
  Thread thread_;
};

// One packet per picture; a key frame when asked (and for the first), failing from its
// fail_at-th picture on.
class FakeCodec : public platform::H264Codec {
 public:
  explicit FakeCodec(int fail_at) : fail_at_(fail_at) {}
  Bytes sequence_header() const override { return {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}; }
  Result<void> send_picture(std::span<const std::uint8_t>, std::int64_t pts, bool key) override {
    if (fail_at_ > 0 && ++pictures_ >= fail_at_)
      return make_error("process input: device lost (0x887A0005)");
    out_ = platform::H264Output{
        key || first_ ? Bytes{0, 0, 0, 1, 0x65, 9} : Bytes{0, 0, 0, 1, 0x41, 9}, pts};
    first_ = false;
    return {};
  }
  Result<std::optional<platform::H264Output>> receive() override {
    return std::exchange(out_, std::nullopt);
  }

 private:
  int fail_at_;
  int pictures_ = 0;
  bool first_ = true;
  std::optional<platform::H264Output> out_;
};

platform::H264EncoderCandidate codec(const char* name, bool hardware, int fail_at = 0) {
  return {name, hardware,
          [fail_at](const platform::H264Config&) -> Result<std::unique_ptr<platform::H264Codec>> {
            return std::unique_ptr<platform::H264Codec>(std::make_unique<FakeCodec>(fail_at));
          }};
}

constexpr std::int64_t kWindow = 0x400001;
constexpr std::int64_t kMonitor = 500;

class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_shared<CaptureServices>();
    s->list_monitors = [this] {
      std::lock_guard lock(mutex_);
      return monitors_;
    };
    s->is_window = [this](std::int64_t w) { return w == kWindow && window_exists_.load(); };
    s->is_minimised = [this](std::int64_t) { return minimised_.load(); };
    s->window_frame_bounds = [this](std::int64_t) -> std::optional<platform::Rect> {
      if (!bounds_readable_) return std::nullopt;
      return platform::Rect{0, 0, window_w_, 120};
    };
    s->window_rect = [](std::int64_t) { return std::optional<platform::Rect>{}; };
    s->capture_supported = [] { return true; };
    s->open_source = [this](SourceKind, std::int64_t, std::shared_ptr<platform::FrameSink> sink)
        -> Result<std::unique_ptr<platform::FrameSource>> {
      if (hang_setup_) std::this_thread::sleep_for(600ms);
      return std::unique_ptr<platform::FrameSource>(
          std::make_unique<FakeSource>(std::move(sink), moving_, width_, closed_, stops_));
    };
    s->encoders = [this] {
      std::lock_guard lock(mutex_);
      return encoders_;
    };
    s->ready_timeout = 300ms;
    services_ = s;
    encoders_ = {codec("soft", false)};
    monitors_ = {{{0, 0, 1920, 1080}, kMonitor, true}};
  }

 public:
  Result<StartResult> start(const std::string& id, std::uint32_t fps = 30) {
    return start_session(state_, {id, 1080, fps, 6'000'000, false}, channel_, services_);
  }
  bool session_running() { return state_.slot.lock()->has_value(); }

  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<const CaptureServices> services_;
  std::mutex mutex_;
  std::vector<platform::MonitorInfo> monitors_;
  std::vector<platform::H264EncoderCandidate> encoders_;
  std::atomic<bool> window_exists_{true}, minimised_{false}, moving_{false}, closed_{false};
  std::atomic<std::uint32_t> width_{160};
  std::atomic<int> stops_{0};
  std::int32_t window_w_ = 160;
  bool bounds_readable_ = true;
  bool hang_setup_ = false;
  // Last: going first, it ends the session and joins late starts while what the fake
  // services read is still there.
  CaptureState state_;
};

TEST_F(CaptureSessionTest, RejectionsStopThePreviousSessionFirst) {
  struct Case {
    std::string id;
    std::function<void(CaptureSessionTest&)> arrange;
    std::string text;
  };
  const std::string nothing =
      "That window has nothing to show (it may be minimised). Bring it up and try again.";
  const Case cases[] = {
      {"screen:abc", {}, "bad source id"},
      {" screen:500", {}, "bad source id"},
      {"screen:501", {}, "that screen is gone"},
      {"window:12", {}, "That window is gone."},
      {"window:" + std::to_string(kWindow), [](auto& t) { t.minimised_ = true; },
       "That window is minimised. Bring it up on screen, then share it."},
      {"window:" + std::to_string(kWindow), [](auto& t) { t.bounds_readable_ = false; },
       "That window is gone."},
      {"window:" + std::to_string(kWindow), [](auto& t) { t.window_w_ = 0; }, nothing},
      {"window:" + std::to_string(kWindow), [](auto& t) { t.encoders_.clear(); },
       "No video encoder could start (hardware: no encoder found; software: no encoder found)."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start("screen:500")) << "a running session before " << c.id;
    const int stops_before = stops_.load();
    if (c.arrange) c.arrange(*this);
    auto failed = start(c.id);
    ASSERT_FALSE(failed) << c.id;
    EXPECT_EQ(failed.error(), c.text);
    EXPECT_GE(stops_.load(), stops_before + 1) << "previous session ended: " << c.id;
    EXPECT_FALSE(session_running());
    minimised_ = false, bounds_readable_ = true, window_w_ = 160,
    encoders_ = {codec("soft", false)};
  }
}

TEST_F(CaptureSessionTest, StartAnswersTheSizeAndClampedRate) {
  for (const auto& [asked, given] : {std::pair{0U, 5U}, {1000U, 60U}, {24U, 24U}}) {
    auto started = start("screen:500", asked);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->fps, given);
    EXPECT_EQ(started->width, 1920U);
    EXPECT_EQ(started->height, 1080U);
    EXPECT_EQ(started->encoder, "soft");
    EXPECT_FALSE(started->hardware);
  }
  EXPECT_EQ(capture_stop(state_).value(), "null");
  EXPECT_EQ(capture_stop(state_).value(), "null");
  EXPECT_EQ(capture_key(state_), "null");
}

TEST_F(CaptureSessionTest, FirstPictureIsKeyAndStillSourceRepeatsTwiceASecond) {
  ASSERT_TRUE(start("window:" + std::to_string(kWindow)));
  ASSERT_TRUE(channel_->wait_for([&] { return !channel_->videos().empty(); }));
  const Bytes first = channel_->videos().front();
  EXPECT_EQ(first[1], 1) << "key frame";
  // The sequence header goes in front of the IDR.
  EXPECT_EQ(Bytes(first.begin() + 10, first.begin() + 14), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(first[14] & 0x1F, 7);

  std::this_thread::sleep_for(1300ms);
  const auto videos = channel_->videos();
  EXPECT_GE(videos.size(), 3U);
  EXPECT_LE(videos.size(), 4U);
  EXPECT_EQ(videos[1][1], 0);
  std::uint64_t previous = 0;
  for (const auto& v : videos) {
    std::uint64_t pts = 0;
    for (int i = 7; i >= 0; --i) pts = pts << 8 | v[2 + i];
    EXPECT_GE(pts, previous);
    previous = pts;
  }

  capture_key(state_);
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->videos().size() > videos.size(); }, 1s));
  EXPECT_EQ(channel_->videos()[videos.size()][1], 1) << "forced key frame";

  const auto stop_begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture_stop(state_));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, 200ms);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_TRUE(channel_->states().empty());
}

TEST_F(CaptureSessionTest, WindowStatesResizedMinimisedRestoredGone) {
  moving_ = true;
  ASSERT_TRUE(start("window:" + std::to_string(kWindow)));
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->videos().size() >= 2; }));
  width_ = 200;
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->states().size() == 1; }));
  minimised_ = true;
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->states().size() == 2; }));
  minimised_ = false;
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->states().size() == 3; }));
  window_exists_ = false;
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->states().size() == 4; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(channel_->states(), (std::vector<std::string>{
                                    R"({"msg":"200x120","t":"state","v":"resized"})",
                                    R"({"msg":"","t":"state","v":"minimized"})",
                                    R"({"msg":"","t":"state","v":"restored"})",
                                    R"({"msg":"","t":"state","v":"gone"})",
                                }));
  EXPECT_TRUE(session_running()) << "an ended thread's session stays in the slot";
}

TEST_F(CaptureSessionTest, ScreenResizeAndDisappearance) {
  ASSERT_TRUE(start("screen:500"));
  ASSERT_TRUE(channel_->wait_for([&] { return !channel_->videos().empty(); }));
  std::this_thread::sleep_for(400ms);  // a watch has seen the first size
  {
    std::lock_guard lock(mutex_);
    monitors_[0].rect = {0, 0, 2560, 1440};
  }
  ASSERT_TRUE(channel_->wait_for([&] { return !channel_->states().empty(); }));
  EXPECT_EQ(channel_->states()[0], R"({"msg":"2560x1440","t":"state","v":"resized"})");
  {
    std::lock_guard lock(mutex_);
    monitors_.clear();
  }
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->states().size() == 2; }));
  EXPECT_EQ(channel_->states()[1], R"({"msg":"","t":"state","v":"gone"})");
}

TEST_F(CaptureSessionTest, HardwareFailingEarlyFallsBackToSoftwareWithAKeyFrame) {
  encoders_ = {codec("hw", true, 10), codec("soft", false)};
  moving_ = true;
  auto started = start("window:" + std::to_string(kWindow), 60);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->hardware);
  ASSERT_TRUE(channel_->wait_for([&] { return channel_->videos().size() >= 15; }));
  const auto videos = channel_->videos();
  EXPECT_EQ(videos[0][1], 1);
  EXPECT_EQ(videos[9][1], 1) << "the software encoder starts with a key frame";
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(videos[i][1], 0) << i;
  EXPECT_TRUE(channel_->states().empty());
}

TEST_F(CaptureSessionTest, HardwareFailingLateIsAnError) {
  encoders_ = {codec("hw", true, 61), codec("soft", false)};
  moving_ = true;
  ASSERT_TRUE(start("window:" + std::to_string(kWindow), 60));
  ASSERT_TRUE(channel_->wait_for([&] { return !channel_->states().empty(); }, 10s));
  EXPECT_EQ(channel_->states()[0],
            R"x({"msg":"process input: device lost (0x887A0005)","t":"state","v":"error"})x");
  EXPECT_EQ(channel_->videos().size(), 60U);
}

TEST_F(CaptureSessionTest, AFailedVideoSendEndsTheThreadSilently) {
  moving_ = true;
  ASSERT_TRUE(start("window:" + std::to_string(kWindow)));
  ASSERT_TRUE(channel_->wait_for([&] { return !channel_->videos().empty(); }));
  channel_->fail();
  ASSERT_TRUE(channel_->wait_for([&] { return stops_.load() == 1; }, 2s)) << "the thread left";
}

TEST_F(CaptureSessionTest, ASetupThatMissesTheDeadlineIsReportedAndLeftToEnd) {
  hang_setup_ = true;
  auto started = start("screen:500");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "capture did not start in time");
  EXPECT_FALSE(session_running());
  // The thread finishes its set-up, sees its stop flag and releases the source.
  ASSERT_TRUE(channel_->wait_for([&] { return stops_.load() == 1; }, 2s));
  EXPECT_TRUE(channel_->messages().empty());
}

// Each state has its own session, and a state that goes ends its session and waits for its
// late starts, so that no capture thread outlives the state it started from.
TEST_F(CaptureSessionTest, AStateEndsItsOwnSessionAndLateStartsWhenItGoes) {
  {
    CaptureState other;
    ASSERT_TRUE(
        start_session(other, {"screen:500", 1080, 30, 6'000'000, false}, channel_, services_));
    ASSERT_TRUE(start("screen:500"));
    EXPECT_EQ(stops_.load(), 0) << "a start in one state ended the session of another";
  }
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_TRUE(session_running());

  hang_setup_ = true;
  {
    CaptureState late;
    auto started =
        start_session(late, {"screen:500", 1080, 30, 6'000'000, false}, channel_, services_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "capture did not start in time");
  }
  EXPECT_EQ(stops_.load(), 2) << "the late start's thread was not joined";
}

}  // namespace
}  // namespace kestrin::capture
