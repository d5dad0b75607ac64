// Sound capture end to end, under the sound server of the GUI session (PulseAudio, or
// PipeWire with KESTRIN_SOUND_SERVER=pipewire): tone players in and outside this process's
// tree, shared as windows and screens; what the page channel receives is checked by its
// spectrum.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/session.h"
#include "platform/monitors.h"
#include "platform/process_tree.h"

namespace kestrin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// On Linux the steady clock is shared by all processes, so these times can be compared with the
// ones a tone player prints.
std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Keeps what the session sends, with its time of arrival. Messages come in on the session's
// threads while the test reads, so every access to the list goes through the mutex.
class RecordingChannel : public shell::PageChannel {
 public:
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::int64_t at_us = 0;
  };
  std::uint64_t id() const override { return 21; }
  // The span does not own its bytes, so they are copied. After close() each send fails, which is
  // how a session finds out that the page has gone.
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return make_error("page gone");
    messages_.push_back({{message.begin(), message.end()}, monotonic_us()});
    return {};
  }
  // The audio messages, each as its floats.
  std::vector<std::pair<std::vector<float>, std::int64_t>> audio() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::vector<float>, std::int64_t>> out;
    for (const auto& m : messages_) {
      // Kind 2 is sound. Other messages arrive on the same channel and are passed over.
      if (m.bytes[0] != 2) continue;
      // The floats start at byte 1, where they are not aligned, so they are copied out with
      // memcpy. A message of 9 bytes holds (9 - 1) / 4 = 2 floats, one stereo frame.
      std::vector<float> samples((m.bytes.size() - 1) / 4);
      std::memcpy(samples.data(), m.bytes.data() + 1, samples.size() * 4);
      out.emplace_back(std::move(samples), m.at_us);
    }
    return out;
  }
  // Counts single floats, not frames: a second of 48 kHz stereo is 96,000. audio() takes the lock
  // itself, so this must not be called with the mutex held.
  std::size_t audio_floats() {
    std::size_t n = 0;
    for (const auto& [samples, at] : audio()) n += samples.size();
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
  bool closed_ = false;
};

// Both times are in microseconds on the clock of monotonic_us().
struct Click {
  int kind = 0;  // the burst lasts kind + 1 ms
  std::int64_t handed = 0;
  std::int64_t played = 0;
};

// One kestrin_tone_player; detached players leave this process's tree.
class TonePlayer {
 public:
  TonePlayer(double hz, std::vector<std::string> flags) {
    int out[2];
    // Without a pipe no player is started, and playing() stays false for the test to notice.
    if (pipe(out) != 0) return;
    // Each insert goes to the front, so the program's path, added last, ends up as argv[0] and the
    // frequency follows it.
    flags.insert(flags.begin(), std::to_string(hz));
    flags.insert(flags.begin(), KESTRIN_TONE_PLAYER);
    child_ = fork();
    if (child_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& f : flags) argv.push_back(f.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit leaves out the exit handlers and buffered output that
      // the child copied from the test process.
      _exit(127);
    }
    // The parent must give up its write end, or read() would never see the end of the stream and
    // the destructor would wait for the reader for ever.
    close(out[1]);
    fd_ = out[0];
    detached_ = std::find(flags.begin(), flags.end(), "--detach") != flags.end();
    reader_ = std::thread([this] { read_lines(); });
    // Running out of time is not reported here; the tests check playing() before they go on.
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && !playing()) std::this_thread::sleep_for(10ms);
    // A detached player runs on in another process, so the child started here can be reaped at
    // once. The player is then reached through the pid it printed.
    if (detached_) waitpid(child_, nullptr, 0);
  }
  ~TonePlayer() {
    // pid_ stays 0 if the player never named itself, and kill(0, ...) would signal the test's own
    // process group.
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (!detached_ && child_ > 0) waitpid(child_, nullptr, 0);
    // The player has to end first, as that closes the pipe and lets the reader finish. The
    // descriptor is closed only after the join, while nothing is reading from it.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool playing() {
    std::lock_guard lock(mutex_);
    return playing_;
  }
  std::int64_t window() {
    std::lock_guard lock(mutex_);
    return window_;
  }
  std::vector<Click> clicks() {
    std::lock_guard lock(mutex_);
    return clicks_;
  }

 private:
  // A read can end in the middle of a line, so the rest waits in pending: "play" followed by
  // "ing\n" gives one line. The lock is taken for each line and not held while read() blocks.
  void read_lines() {
    std::string pending;
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(fd_, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        if (line.rfind("pid ", 0) == 0) pid_ = std::atoi(line.c_str() + 4);
        if (line.rfind("window ", 0) == 0) window_ = std::atoll(line.c_str() + 7);
        if (line.rfind("click ", 0) == 0) {
          Click click;
          long long handed = 0, played = 0;
          // A click line counts only when all three numbers were read.
          if (std::sscanf(line.c_str(), "click %d %lld %lld", &click.kind, &handed, &played) == 3) {
            click.handed = handed;
            click.played = played;
            clicks_.push_back(click);
          }
        }
        if (line == "playing") playing_ = true;
      }
    }
  }

  pid_t child_ = -1;
  int fd_ = -1;
  bool detached_ = false;
  std::thread reader_;
  std::mutex mutex_;
  // The process that plays the tone, which is not child_ when the player is detached.
  pid_t pid_ = 0;
  std::int64_t window_ = 0;
  bool playing_ = false;
  std::vector<Click> clicks_;
};

// The amplitude of the left channel's component at `hz` (Goertzel).
double amplitude(const std::vector<float>& stereo, double hz) {
  const std::size_t n = stereo.size() / 2;
  const double coefficient = 2 * std::cos(2 * M_PI * hz / 48'000);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Index 2 * i picks the left sample of each interleaved stereo frame.
    const double s0 = stereo[2 * i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push this slightly below zero when the tone is absent, hence the clamp before the
  // square root.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A tone of amplitude A over whole periods gives a root of A * n / 2, so the factor 2 / n brings
  // back A: a tone played at 0.2 reads as 0.2. Empty input gives NaN, which fails the tests'
  // comparisons in both directions.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. Names are
// cut at 15 characters, and this one has 13. A thread that ends during the walk just yields no
// name.
bool audio_thread_running() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "kestrin-audio") found = true;
  }
  closedir(tasks);
  return found;
}

class CaptureAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "needs an X display and the session's sound server";
    }
  }
  Result<StartResult> start(const std::string& id) {
    return start_session(state_, {id, 480, 15, 1'000'000, true}, channel_,
                         system_capture_services());
  }
  // Uses the first monitor listed, or the id "screen:0" if the list is empty.
  std::string screen_id() {
    const auto monitors = platform::list_monitors();
    return monitors.empty() ? "screen:0" : "screen:" + std::to_string(monitors.front().handle);
  }
  // `seconds` of sound, once the streams have settled.
  std::vector<float> listen(std::size_t seconds = 1) {
    std::this_thread::sleep_for(400ms);
    // Drops what arrived while the streams settled, so the result begins with sound received from
    // here on.
    channel_->clear();
    // Gives up four seconds after the sound should have been complete and returns what there is,
    // so callers check the size before they rely on it. The result can also be longer than asked
    // for.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 4);
    while (Clock::now() < deadline && channel_->audio_floats() < seconds * 2 * 48'000) {
      std::this_thread::sleep_for(20ms);
    }
    std::vector<float> all;
    for (const auto& [samples, at] : channel_->audio()) {
      all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
  }

  // state_ is declared after the channel and is therefore destroyed before it.
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  CaptureState state_;
};

constexpr double kOtherHz = 440, kTargetHz = 1000, kOwnHz = 700, kLateHz = 1500;
// The players' tone level, and a tenth of a second of stereo samples (a whole number of
// periods of every tone above).
constexpr double kToneLevel = 0.2;
// 4,800 frames at 48 kHz last 0.1 s, which holds 44, 100, 70 and 150 periods of the four tones.
// With whole periods, one tone adds nothing to the level measured for another.
constexpr std::size_t kSliceFloats = 2 * 4'800;

TEST_F(CaptureAudioTest, SharedWindowCarriesOnlyItsProgramsSound) {
  // The target owns the shared window, the second player is an unrelated program, and the third
  // stays in this process's tree. Only the first may be heard.
  TonePlayer target(kTargetHz, {"--window", "--detach", "--clicks"});
  TonePlayer other(kOtherHz, {"--detach"});
  TonePlayer own(kOwnHz, {});
  ASSERT_TRUE(target.playing() && other.playing() && own.playing());
  ASSERT_NE(target.window(), 0);
  std::this_thread::sleep_for(300ms);  // the window is mapped

  auto started = start("window:" + std::to_string(target.window()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->audio, std::optional<std::string>("one program"));
  EXPECT_EQ(started->audio_error, std::nullopt);

  const auto sound = listen(4);
  ASSERT_GE(sound.size(), 4U * 2 * 48'000);
  // The players' level is 0.2, so half of that counts as present and a twentieth as absent.
  EXPECT_GT(amplitude(sound, kTargetHz), 0.1);
  EXPECT_LT(amplitude(sound, kOtherHz), 0.01);
  EXPECT_LT(amplitude(sound, kOwnHz), 0.01);

  // Every chunk holds whole frames and at least 20 ms, but one sent because nothing came for
  // 100 ms (the server stalled), at least 100 ms after the one before it.
  const auto chunks = channel_->audio();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& [samples, at] = chunks[i];
    EXPECT_EQ(samples.size() % 2, 0U);
    // 1,920 floats are 960 stereo frames, or 20 ms. The first chunk has none before it to measure
    // the gap from, so it is let through.
    if (samples.size() < 1920U && i > 0) {
      EXPECT_GE(at - chunks[i - 1].second, 100'000) << "a short chunk of " << samples.size();
    }
  }

  // Delay to the page: each burst's first sample against when it was handed to the server
  // and when the server expected to play it; a burst is known by its length.
  std::vector<std::int64_t> from_handed, from_played;
  const auto clicks = target.clicks();
  std::size_t burst = 0;
  std::int64_t onset_at = 0;
  const auto burst_ended = [&] {
    // There are 48 frames to a millisecond, and adding 24 rounds to the nearest one: 100 frames
    // give 124 / 48 = 2 ms, which is kind 1. A blip under 24 frames gives kind -1 and matches no
    // click.
    const int kind = static_cast<int>((burst + 24) / 48) - 1;
    const Click* nearest = nullptr;
    for (const auto& click : clicks) {
      if (click.kind != kind) continue;
      // The same length comes round again, so the click handed over closest to the arrival is
      // taken as the source.
      if (!nearest ||
          std::llabs(onset_at - click.handed) < std::llabs(onset_at - nearest->handed)) {
        nearest = &click;
      }
    }
    if (nearest) {
      from_handed.push_back(onset_at - nearest->handed);
      from_played.push_back(onset_at - nearest->played);
    }
  };
  for (const auto& [samples, at] : chunks) {
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      // The steady tone stays near 0.2, so only a burst rises above 0.6. The count runs on across
      // chunks: a burst split between two keeps its full length and the arrival time of the first.
      if (samples[i] > 0.6F) {
        if (burst++ == 0) onset_at = at;
      } else if (burst > 0) {
        burst_ended();
        burst = 0;
      }
    }
  }
  // This also keeps p50 from being called on an empty list.
  ASSERT_GE(from_handed.size(), 5U);
  const auto p50 = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  RecordProperty("sound_delay_p50_us", std::to_string(p50(from_handed)));
  std::printf(
      "sound delay to the page, p50 over %zu bursts: %.1f ms from handing to the "
      "server, %.1f ms from its expected play time\n",
      from_handed.size(), p50(from_handed) / 1000.0, p50(from_played) / 1000.0);
  // The limit is in microseconds, so the median burst must reach the page within 200 ms of being
  // handed to the server.
  EXPECT_LT(p50(from_handed), 200'000);
}

// A program on PipeWire's own protocol names its process on its client, not on its stream.
TEST_F(CaptureAudioTest, SharedWindowCarriesTheSoundOfAPipeWireClient) {
  const char* server = std::getenv("KESTRIN_SOUND_SERVER");
  // On any other sound server the test is skipped, not failed.
  if (server == nullptr || std::string(server) != "pipewire") {
    GTEST_SKIP() << "needs the PipeWire sound server of the GUI session";
  }
  TonePlayer target(kTargetHz, {"--window", "--detach", "--pw-cat"});
  TonePlayer other(kOtherHz, {"--detach"});
  ASSERT_TRUE(target.playing() && other.playing());
  ASSERT_NE(target.window(), 0);
  std::this_thread::sleep_for(300ms);

  auto started = start("window:" + std::to_string(target.window()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->audio, std::optional<std::string>("one program"));
  EXPECT_EQ(started->audio_error, std::nullopt);
  const auto sound = listen();
  ASSERT_GE(sound.size(), 2U * 48'000);
  EXPECT_GT(amplitude(sound, kTargetHz), 0.1);
  EXPECT_LT(amplitude(sound, kOtherHz), 0.01);
}

TEST_F(CaptureAudioTest, SharedScreenCarriesAllButThisProgramsSound) {
  TonePlayer first(kTargetHz, {"--detach"});
  TonePlayer second(kOtherHz, {"--detach"});
  TonePlayer own(kOwnHz, {});
  ASSERT_TRUE(first.playing() && second.playing() && own.playing());

  // For a screen the selection is turned round: both detached players must be heard, and only the
  // one in this process's tree is left out.
  auto started = start(screen_id());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->audio, std::optional<std::string>("all sound except Kestrin"));
  EXPECT_EQ(started->audio_error, std::nullopt);

  const auto sound = listen();
  ASSERT_GE(sound.size(), 2U * 48'000);
  EXPECT_GT(amplitude(sound, kTargetHz), 0.1);
  EXPECT_GT(amplitude(sound, kOtherHz), 0.1);
  EXPECT_LT(amplitude(sound, kOwnHz), 0.01);

  // A player that starts later joins the mix, and steadily: in every tenth of a second its
  // tone has the level it is played at, with no holes and no sound laid twice.
  TonePlayer late(kLateHz, {"--detach"});
  ASSERT_TRUE(late.playing());
  const auto later = listen(3);
  ASSERT_GE(later.size(), 3U * 2 * 48'000);
  std::size_t off = 0, slices = 0;
  std::string levels;
  // Three seconds give at least 30 slices, and an incomplete one at the end is left out. Slices
  // are measured singly because a short gap would hardly show in the level of the whole recording.
  for (std::size_t at = 0; at + kSliceFloats <= later.size(); at += kSliceFloats, ++slices) {
    const double level = amplitude(
        std::vector<float>(later.begin() + static_cast<std::ptrdiff_t>(at),
                           later.begin() + static_cast<std::ptrdiff_t>(at + kSliceFloats)),
        kLateHz);
    // The level may differ by a tenth of 0.2, so 0.18 to 0.22 passes. A hole lowers it and doubled
    // sound shifts it.
    if (std::abs(level - kToneLevel) > kToneLevel / 10) {
      ++off;
      levels += " " + std::to_string(slices) + ":" + std::to_string(level);
    }
  }
  RecordProperty("late_slices_off", std::to_string(off) + "/" + std::to_string(slices));
  std::printf("late player: %zu of %zu tenth-second slices off\n", off, slices);
  EXPECT_EQ(off, 0U) << "slices off (index:level):" << levels;
}

TEST_F(CaptureAudioTest, WindowThatNamesNoProcessFallsBackToAllSound) {
  TonePlayer target(kTargetHz, {"--window", "--no-pid", "--detach"});
  TonePlayer own(kOwnHz, {});
  ASSERT_TRUE(target.playing() && own.playing());
  ASSERT_NE(target.window(), 0);
  std::this_thread::sleep_for(300ms);

  auto started = start("window:" + std::to_string(target.window()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->audio, std::optional<std::string>("all sound except Kestrin"));
  // The fallback is no failure: the session starts, audio names the mode in use, and audio_error
  // says why it is not the one asked for.
  EXPECT_EQ(started->audio_error,
            std::optional<std::string>("process loopback: the window does not name its process; "
                                       "using all sound instead"));
  const auto sound = listen();
  EXPECT_GT(amplitude(sound, kTargetHz), 0.1);
  EXPECT_LT(amplitude(sound, kOwnHz), 0.01);
}

TEST_F(CaptureAudioTest, ClosedPageChannelEndsTheAudioThread) {
  TonePlayer player(kTargetHz, {"--detach"});
  ASSERT_TRUE(player.playing());
  auto started = start(screen_id());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->audio.has_value()) << started->audio_error.value_or("");
  // Shows that the thread can be found by its name, without which the check for its absence at the
  // end would prove nothing.
  EXPECT_TRUE(audio_thread_running());
  // Nothing stops the session here. The player keeps sounding, so there is more to send, and the
  // refused send has to end the thread.
  channel_->close();
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && audio_thread_running()) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(audio_thread_running());
}

TEST_F(CaptureAudioTest, WithoutASoundServerBothAttemptsAreReported) {
  // SetUp skips the test when PULSE_SERVER is not set, so getenv does not return null here.
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/kestrin-test/native", 1);
  auto started = start_audio(state_.late_starts, channel_, platform::current_process_id(),
                             AudioMode::AllButSelf, 0, system_audio_services());
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and later
  // tests in this process would inherit the dead address.
  setenv("PULSE_SERVER", server.c_str(), 1);
  ASSERT_FALSE(started);
  // Both attempts fail in the same way, and the message must keep each one under its own prefix.
  EXPECT_EQ(started.error(),
            "activate: pa_context_connect: Connection refused (0x00000006); "
            "mm: pa_context_connect: Connection refused (0x00000006)");
}

}  // namespace
}  // namespace kestrin::capture
