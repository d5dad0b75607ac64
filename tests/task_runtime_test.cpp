#include "shell/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"

namespace kestrin::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what tasks report, and lets the test wait for a number of reports.
class Journal {
 public:
  // Notifies under the lock, so a waiter that saw the entry cannot destroy the journal while
  // the notification is still under way.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

  // The entries once there are at least count of them, or what there is after 5 s.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return entries_.size() >= count; });
    return entries_;
  }

  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

std::unique_ptr<TaskRuntime> start_runtime(TaskRuntime::Options options = {}) {
  auto runtime = TaskRuntime::start(std::move(options));
  EXPECT_TRUE(runtime.ok()) << runtime.error();
  return std::move(runtime).value();
}

TEST(TaskRuntimeTest, SpawnRunsTasksOnNamedWorkerThreads) {
  auto runtime = start_runtime({.workers = 2});
  EXPECT_EQ(runtime->worker_count(), 2u);
  Journal journal;
  const auto test_thread = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runtime->spawn([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      journal.add(std::this_thread::get_id() == test_thread ? "caller" : name);
    }));
  }
  EXPECT_EQ(journal.wait_for(3), std::vector<std::string>(3, "kestrin-worker"));
}

TEST(TaskRuntimeTest, BlockingTasksDoNotHoldUpEachOtherOrTheWorkers) {
  auto runtime = start_runtime({.workers = 1, .max_blocking_threads = 4});
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  Journal journal;
  // Three blocking tasks wait on one gate at the same time: each needs a thread of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runtime->spawn_blocking([&] {
      journal.add("waiting");
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return open; });
      journal.add("released");
    }));
  }
  ASSERT_EQ(journal.wait_for(3).size(), 3u);
  EXPECT_EQ(runtime->blocking_thread_count(), 3u);
  // The only worker is still free.
  ASSERT_TRUE(runtime->spawn([&] { journal.add("worker"); }));
  EXPECT_EQ(journal.wait_for(4).back(), "worker");
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  EXPECT_EQ(journal.wait_for(7).size(), 7u);
}

TEST(TaskRuntimeTest, BlockingTasksBeyondTheLimitWaitTheirTurn) {
  auto runtime = start_runtime({.workers = 1, .max_blocking_threads = 1});
  Journal journal;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(runtime->spawn_blocking([&journal, i] {
      std::this_thread::sleep_for(2ms);
      journal.add(std::to_string(i));
    }));
  }
  EXPECT_EQ(journal.wait_for(4), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(runtime->blocking_thread_count(), 1u);
}

TEST(TaskRuntimeTest, TimersFireInDelayOrderAndNotEarly) {
  auto runtime = start_runtime({.workers = 2});
  Journal journal;
  const auto started = Clock::now();
  std::atomic<Clock::duration> blocking_elapsed{};
  runtime->run_after(120ms, [&] { journal.add("third"); });
  runtime->run_after(10ms, [&] { journal.add("first"); });
  runtime->run_after(
      60ms,
      [&] {
        blocking_elapsed = Clock::now() - started;
        journal.add("second");
      },
      RunOn::kBlocking);
  EXPECT_EQ(journal.wait_for(3), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_GE(blocking_elapsed.load(), 60ms);
}

TEST(TaskRuntimeTest, RepeatingTimerWaitsTheDelayEachRunReturns) {
  auto runtime = start_runtime();
  for (RunOn where : {RunOn::kWorker, RunOn::kBlocking}) {
    Journal journal;
    std::vector<Clock::time_point> runs;
    std::mutex runs_mutex;
    int count = 0;
    // As the updater's check: a first delay, then whatever delay each run returns.
    const std::vector<std::chrono::milliseconds> delays = {30ms, 5ms, 50ms};
    const auto started = Clock::now();
    auto timer = runtime->run_repeating(
        20ms,
        [&]() -> std::optional<TaskRuntime::Duration> {
          {
            std::lock_guard lock(runs_mutex);
            runs.push_back(Clock::now());
          }
          journal.add("run");
          if (count == static_cast<int>(delays.size())) return std::nullopt;
          return delays[count++];
        },
        where);
    ASSERT_EQ(journal.wait_for(4).size(), 4u);
    std::lock_guard lock(runs_mutex);
    EXPECT_GE(runs[0] - started, 20ms);
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_GE(runs[i] - runs[i - 1], delays[i - 1]) << "run " << i;
    }
    // Returning none ended it.
    for (int i = 0; i < 100 && timer.active(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(timer.active());
  }
}

TEST(TaskRuntimeTest, CancelledTimerDoesNotRunAgain) {
  auto runtime = start_runtime();
  std::atomic<int> one_shot_runs{0};
  std::atomic<int> repeating_runs{0};
  auto one_shot = runtime->run_after(30ms, [&] { ++one_shot_runs; });
  auto repeating = runtime->run_repeating(1ms, [&]() -> std::optional<TaskRuntime::Duration> {
    ++repeating_runs;
    return 1ms;
  });
  EXPECT_TRUE(one_shot.active());
  one_shot.cancel();
  EXPECT_FALSE(one_shot.active());
  while (repeating_runs < 3) std::this_thread::sleep_for(1ms);
  repeating.cancel();
  const int runs_at_cancel = repeating_runs;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(one_shot_runs, 0);
  // At most the run that was under way when cancel came.
  EXPECT_LE(repeating_runs - runs_at_cancel, 1);
}

TEST(TaskRuntimeTest, FatalErrorInATaskLeavesTheRuntimeWorking) {
  auto runtime = start_runtime({.workers = 1, .max_blocking_threads = 1});
  Journal journal;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->spawn([] { fatal("task broke"); }));
  ASSERT_TRUE(runtime->spawn_blocking([] { fatal("blocking task broke"); }));
  auto timer = runtime->run_repeating(
      1ms, []() -> std::optional<TaskRuntime::Duration> { fatal("timer broke"); });
  ASSERT_TRUE(runtime->spawn([&] { journal.add("worker"); }));
  ASSERT_TRUE(runtime->spawn_blocking([&] { journal.add("blocking"); }));
  EXPECT_EQ(journal.wait_for(2).size(), 2u);
  for (int i = 0; i < 1000 && timer.active(); ++i) std::this_thread::sleep_for(1ms);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("task broke"), std::string::npos);
  EXPECT_NE(written.find("blocking task broke"), std::string::npos);
  // A timer whose task stops with a fatal error ends.
  EXPECT_NE(written.find("timer broke"), std::string::npos);
  EXPECT_FALSE(timer.active());
}

TEST(TaskRuntimeTest, ShutdownCancelsTimersDropsQueuedTasksAndJoins) {
  auto runtime = start_runtime({.workers = 1, .max_blocking_threads = 1});
  std::atomic<bool> running_task_finished{false};
  std::atomic<bool> queued_task_ran{false};
  std::atomic<bool> timer_ran{false};
  std::atomic<bool> saw_stopping{false};
  std::atomic<bool> started{false};

  // Due well after shutdown even on a loaded machine; the end waits past its time.
  const auto timer_set_at = std::chrono::steady_clock::now();
  auto timer = runtime->run_after(500ms, [&] { timer_ran = true; });
  // The only blocking thread is busy until it sees the stop, so the next task stays queued.
  ASSERT_TRUE(runtime->spawn_blocking([&] {
    started = true;
    while (!runtime->stopping()) std::this_thread::sleep_for(1ms);
    saw_stopping = true;
    std::this_thread::sleep_for(20ms);
    running_task_finished = true;
  }));
  ASSERT_TRUE(runtime->spawn_blocking([&] { queued_task_ran = true; }));
  while (!started) std::this_thread::sleep_for(1ms);

  runtime->shutdown();
  // Joined: the running task completed before shutdown returned.
  EXPECT_TRUE(saw_stopping);
  EXPECT_TRUE(running_task_finished);
  EXPECT_FALSE(queued_task_ran);
  EXPECT_FALSE(timer.active());
  EXPECT_EQ(runtime->worker_count(), 0u);
  EXPECT_EQ(runtime->blocking_thread_count(), 0u);

  // After shutdown nothing is accepted, and a second shutdown is harmless.
  EXPECT_FALSE(runtime->spawn([] {}));
  EXPECT_FALSE(runtime->spawn_blocking([] {}));
  EXPECT_FALSE(runtime->run_after(1ms, [] {}).active());
  runtime->shutdown();
  std::this_thread::sleep_until(timer_set_at + 600ms);
  EXPECT_FALSE(timer_ran);
}

TEST(TaskRuntimeTest, TimerCapturesAreReleasedWhenTheRuntimeGoes) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  TimerHandle timer;
  {
    auto runtime = start_runtime();
    timer = runtime->run_after(1h, [owned] { (void)*owned; });
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer.active());
  timer.cancel();  // harmless once the runtime is gone
}

}  // namespace
}  // namespace kestrin::shell
