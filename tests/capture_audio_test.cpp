// The audio thread and the audio choice over a fake sound system.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/audio.h"

namespace kestrin::capture {
namespace {

using namespace std::chrono_literals;
using platform::LoopbackActivation;
using platform::LoopbackFailure;
using platform::LoopbackStep;

// Takes the place of the page at the far end of the audio thread. Messages arrive on that thread
// while the test reads from its own, so the chunks and the closed flag are both guarded by the
// mutex.
class RecordingChannel : public shell::PageChannel {
 public:
  std::uint64_t id() const override { return 3; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return make_error("page gone");
    // A message is one leading byte with the value 2, then raw floats: a chunk of 1920 samples
    // takes 7681 bytes. The samples start at an odd offset, so they are copied out with memcpy
    // instead of being read through a float pointer.
    std::vector<float> samples((message.size() - 1) / 4);
    EXPECT_EQ(message[0], 2);
    EXPECT_EQ((message.size() - 1) % 4, 0U);
    std::memcpy(samples.data(), message.data() + 1, samples.size() * 4);
    chunks_.push_back(std::move(samples));
    changed_.notify_all();
    return {};
  }
  std::vector<std::vector<float>> chunks() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can examine it without the lock while more chunks arrive.
    return chunks_;
  }
  bool wait_for_chunks(std::size_t count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    // The predicate covers chunks that came before the wait began as well as spurious wakeups. The
    // result is false if the count was not reached in time.
    return changed_.wait_for(lock, timeout, [&] { return chunks_.size() >= count; });
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>> chunks_;
  bool closed_ = false;
};

// What a fake stream did and what the test feeds it, shared with the test.
struct StreamScript {
  std::mutex mutex;
  std::condition_variable fed;
  std::deque<std::pair<std::vector<float>, bool>> packets;  // frames as floats, silent
  // The stream reads these without taking the mutex, so a test sets them before it starts the
  // audio.
  std::optional<std::string> init_error, start_error;
  bool stopped = false;

  // Two floats per frame, rising by one from the given first value: feed(480, 1) queues 1 to 960.
  // Distinct values let a test tell which packet a sample came from and whether its order was
  // kept.
  void feed(std::size_t frames, float first, bool silent = false) {
    std::vector<float> floats(frames * 2);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = first + static_cast<float>(i);
    std::lock_guard lock(mutex);
    packets.emplace_back(std::move(floats), silent);
    fed.notify_all();
  }
  bool was_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

// Plays the packets of a script it shares with the test. The script outlives the stream, so a test
// can still ask whether the stream was stopped after the audio thread has destroyed it.
class FakeStream : public platform::LoopbackStream {
 public:
  explicit FakeStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  Result<void> initialize() override {
    if (script_->init_error) return make_error(*script_->init_error);
    return {};
  }
  Result<void> start() override {
    if (script_->start_error) return make_error(*script_->start_error);
    return {};
  }
  bool wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(script_->mutex);
    // Returns at once when a packet is already queued, and false only after the whole timeout
    // passed with an empty queue.
    return script_->fed.wait_for(lock, timeout, [&] { return !script_->packets.empty(); });
  }
  Result<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(script_->mutex);
    // Zero means that nothing is waiting. Otherwise the size is in frames, half the number of
    // floats.
    if (script_->packets.empty()) return 0U;
    return static_cast<std::uint32_t>(script_->packets.front().first.size() / 2);
  }
  Result<platform::LoopbackPacket> get_packet() override {
    std::lock_guard lock(script_->mutex);
    // The packet moves into the stream before it leaves the queue, so the pointer handed out stays
    // valid until the next get_packet(). The queue must not be empty here, so the caller first
    // needs a nonzero next_packet_size(). A silent packet has a null pointer but still carries its
    // frame count.
    held_ = std::move(script_->packets.front());
    script_->packets.pop_front();
    return platform::LoopbackPacket{held_.second ? nullptr : held_.first.data(),
                                    static_cast<std::uint32_t>(held_.first.size() / 2),
                                    held_.second};
  }
  Result<void> release_packet(std::uint32_t) override { return {}; }
  Result<void> stop() override {
    std::lock_guard lock(script_->mutex);
    // This flag is how the tests learn that the audio thread has finished with the stream.
    script_->stopped = true;
    return {};
  }

 private:
  std::shared_ptr<StreamScript> script_;
  std::pair<std::vector<float>, bool> held_;
};

// A stream (from the script), a failure, or a wait before the stream.
struct Outcome {
  std::optional<LoopbackFailure> failure;
  std::chrono::milliseconds delay{0};
};

// Answers each request for sound with the outcome the test set for it. Every stream it hands out
// plays the same script, so a test feeds and watches whichever one was chosen.
class FakeLoopback : public platform::AudioLoopback {
 public:
  Outcome one_program, all_but_self, default_output_outcome;
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  std::vector<std::pair<std::uint32_t, bool>> asked;  // pid, include

  LoopbackActivation process_loopback(std::uint32_t pid, bool include,
                                      std::chrono::milliseconds) override {
    asked.emplace_back(pid, include);
    return give(include ? one_program : all_but_self);
  }
  // Not recorded in the list of requests, so positions in that list count process loopback calls
  // only.
  LoopbackActivation default_output() override { return give(default_output_outcome); }

 private:
  LoopbackActivation give(const Outcome& outcome) {
    // The delay comes first for failures as well as streams, and it blocks the calling thread as a
    // slow sound server would.
    std::this_thread::sleep_for(outcome.delay);
    if (outcome.failure) return {nullptr, *outcome.failure};
    return {std::make_unique<FakeStream>(script), {}};
  }
};

constexpr std::uint32_t kOwnPid = 100;
constexpr std::uint32_t kWindowPid = 4242;

class CaptureAudioTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AudioServices> services(std::chrono::milliseconds start_timeout = 2s) {
    auto s = std::make_shared<AudioServices>();
    s->loopback = loopback_;
    s->own_process_id = [] { return kOwnPid; };
    // The lambda captures the fixture and reads the window's process each time it is called, so
    // the services must not be used after the fixture is gone.
    s->window_process_id = [this](std::int64_t) { return window_pid_; };
    s->start_timeout = start_timeout;
    return s;
  }
  Result<AudioHandle> start_all_but_self() {
    return start_audio(late_starts_, channel_, kOwnPid, AudioMode::AllButSelf, 0, services());
  }

  std::shared_ptr<FakeLoopback> loopback_ = std::make_shared<FakeLoopback>();
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::optional<std::uint32_t> window_pid_ = kWindowPid;
  // Last, so that a late start's thread is joined before what it reads goes.
  LateThreads late_starts_;
};

TEST_F(CaptureAudioTest, AudioChoiceLabelsAndTexts) {
  const LoopbackFailure refused{LoopbackStep::Activate,
                                "pa_context_connect: Connection refused (0x00000006)"};
  const LoopbackFailure no_process{LoopbackStep::ProcessLoopback, "process 4242 is not running"};
  const LoopbackFailure no_output{LoopbackStep::Endpoint, "no default output device"};
  const LoopbackFailure no_server{LoopbackStep::Connect, "pa_context_connect: timed out"};
  struct Case {
    const char* name;
    SourceKind kind;
    std::optional<LoopbackFailure> one, others, all;
    std::optional<std::string> audio, error;
  };
  // A screen tries all sound but our own, then the default output; a window tries its own program
  // before those two. A fallback reports an error text only for a window. When nothing works, the
  // text joins the last two failures and leaves out the window program's.
  const Case cases[] = {
      {"screen", SourceKind::Screen, {}, {}, {}, kAllButSelfLabel, std::nullopt},
      {"screen, default output", SourceKind::Screen, {}, refused, {}, kAllSoundLabel, std::nullopt},
      {"screen, nothing",
       SourceKind::Screen,
       {},
       refused,
       no_output,
       std::nullopt,
       "activate: pa_context_connect: Connection refused (0x00000006); endpoint: no default "
       "output device"},
      {"window", SourceKind::Window, {}, {}, {}, kOneProgramLabel, std::nullopt},
      {"window, others",
       SourceKind::Window,
       no_process,
       {},
       {},
       kAllButSelfLabel,
       "process loopback: process 4242 is not running; using all sound instead"},
      {"window, default output",
       SourceKind::Window,
       LoopbackFailure{LoopbackStep::TimedOut, {}},
       refused,
       {},
       kAllSoundLabel,
       "process loopback timed out; using all sound instead"},
      {"window, nothing", SourceKind::Window, no_process, refused, no_server, std::nullopt,
       "activate: pa_context_connect: Connection refused (0x00000006); mm: pa_context_connect: "
       "timed out"},
  };
  for (const auto& c : cases) {
    loopback_->one_program.failure = c.one;
    loopback_->all_but_self.failure = c.others;
    loopback_->default_output_outcome.failure = c.all;
    // The choice lives for one round of the loop, so the stream it started is stopped before the
    // next case changes the outcomes.
    AudioChoice choice = choose_audio(late_starts_, c.kind, 77, channel_, services());
    EXPECT_EQ(choice.audio, c.audio) << c.name;
    EXPECT_EQ(choice.audio_error, c.error) << c.name;
    EXPECT_EQ(choice.handle.has_value(), c.audio.has_value()) << c.name;
    if (choice.handle) {
      EXPECT_STREQ(choice.handle->label(), c.audio->c_str()) << c.name;
    }
  }
  // The window's process is the one target; the screen and the fallback leave out our own.
  EXPECT_EQ(loopback_->asked.front(), (std::pair{kOwnPid, false}));
  // The three screen cases make one recorded request each, at 0 to 2. The first window case
  // succeeds with request 3. The second asks for its program at 4, fails, and falls back to
  // everything but ourselves at 5.
  EXPECT_EQ(loopback_->asked[3], (std::pair{kWindowPid, true}));
  EXPECT_EQ(loopback_->asked[5], (std::pair{kOwnPid, false}));

  window_pid_.reset();
  loopback_->one_program.failure.reset();
  loopback_->asked.clear();
  EXPECT_EQ(choose_audio(late_starts_, SourceKind::Window, 77, channel_, services()).audio,
            kOneProgramLabel);
  EXPECT_EQ(loopback_->asked.front(), (std::pair{0U, true})) << "a window naming no process";
}

// A failure to initialize gains the prefix "audio init: ", while a failure to start is passed on
// unchanged.
TEST_F(CaptureAudioTest, StreamSetUpFailuresAreReported) {
  loopback_->script->init_error = "pa_stream_connect_record: Invalid argument (0x00000003)";
  auto failed = start_all_but_self();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "audio init: pa_stream_connect_record: Invalid argument (0x00000003)");

  loopback_->script->init_error.reset();
  loopback_->script->start_error = "pa_stream_cork: Bad state (0x00000015)";
  failed = start_all_but_self();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pa_stream_cork: Bad state (0x00000015)");
}

TEST_F(CaptureAudioTest, ChunksAreWholeFramesOfAtLeastTwentyMsExceptTheFlush) {
  auto handle = start_all_but_self();
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_STREQ(handle->label(), kAllButSelfLabel);
  auto& script = *loopback_->script;
  // 480 + 480 frames make one chunk of exactly 1920 floats; a packet that crosses the
  // threshold goes out whole with what was held.
  script.feed(480, 1);
  script.feed(480, 2000);
  script.feed(300, 5000);
  // 300 held frames plus these 700 make 1000, past the threshold of 960, so one chunk of 2000
  // floats goes out. The packet is flagged silent, so its part must arrive as zeros and not as
  // 9000 upward.
  script.feed(700, 9000, true);
  ASSERT_TRUE(channel_->wait_for_chunks(2));
  // Then no packet for 100 ms: the 200 frames held go out as a short flush.
  script.feed(200, 20000);
  ASSERT_TRUE(channel_->wait_for_chunks(3));
  // Longer than two idle periods of 100 ms, so a flush sent with nothing gathered would show up as
  // a fourth chunk.
  std::this_thread::sleep_for(250ms);

  const auto chunks = channel_->chunks();
  ASSERT_EQ(chunks.size(), 3U) << "nothing is sent while nothing was gathered";
  EXPECT_EQ(chunks[0].size(), 1920U);
  EXPECT_EQ(chunks[0][0], 1.0F);
  EXPECT_EQ(chunks[0][960], 2000.0F);
  EXPECT_EQ(chunks[1].size(), 2000U);
  EXPECT_EQ(chunks[1][599], 5000.0F + 599);
  for (std::size_t i = 600; i < 2000; ++i) ASSERT_EQ(chunks[1][i], 0.0F) << "silent packet, " << i;
  EXPECT_EQ(chunks[2].size(), 400U);
  EXPECT_EQ(chunks[2][0], 20000.0F);

  const auto stop_begin = std::chrono::steady_clock::now();
  stop_audio(*handle);
  EXPECT_FALSE(handle->has_thread());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, 300ms);
  EXPECT_TRUE(script.was_stopped());
  stop_audio(*handle);  // a second stop is harmless
}

TEST_F(CaptureAudioTest, AFailedSendEndsTheThread) {
  auto handle = start_all_but_self();
  ASSERT_TRUE(handle);
  channel_->close();
  // 960 frames fill a chunk by themselves, so the thread tries to send without waiting for a flush
  // and meets the closed channel.
  loopback_->script->feed(960, 0);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!loopback_->script->was_stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(loopback_->script->was_stopped()) << "the thread left its loop by itself";
}

TEST_F(CaptureAudioTest, DroppingTheHandleStopsTheThread) {
  {
    auto handle = start_all_but_self();
    ASSERT_TRUE(handle);
    std::optional<AudioHandle> moved;
    moved.emplace(std::move(*handle));
    // The moved-from handle must give up its thread, so that only the new owner stops it. That
    // owner is destroyed at the end of this block, and the stream must be stopped by then.
    EXPECT_FALSE(handle->has_thread());
  }
  EXPECT_TRUE(loopback_->script->was_stopped());
}

TEST_F(CaptureAudioTest, ATimedOutStartIsNotJoinedAndEndsByItself) {
  // The start waits 100 ms and the activation takes 400 ms. The limit of 300 ms checked below lies
  // between them, so it fails if the caller waited for the thread.
  loopback_->all_but_self.delay = 400ms;
  const auto begin = std::chrono::steady_clock::now();
  auto failed =
      start_audio(late_starts_, channel_, kOwnPid, AudioMode::AllButSelf, 0, services(100ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "audio start timed out");
  EXPECT_LT(took, 300ms) << "the start did not wait for the thread";
  // The thread, left with the caller's late threads, finishes starting, finds its stop flag set
  // and ends without streaming.
  loopback_->script->feed(960, 0);
  late_starts_.join_all();
  EXPECT_TRUE(loopback_->script->was_stopped());
  EXPECT_TRUE(channel_->chunks().empty());
}

}  // namespace
}  // namespace kestrin::capture
