#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestrin::shell {

class TaskRuntime;

// A timer started with run_after or run_repeating. Dropping the handle leaves the timer
// running; cancel() stops it before its next run (a run already in progress completes).
class TimerHandle {
 public:
  struct State;  // the runtime's own

  TimerHandle() = default;
  void cancel();
  // False once the timer is cancelled, has run for the last time, or the runtime stopped.
  bool active() const;

 private:
  friend class TaskRuntime;
  explicit TimerHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;
};

// Where a task runs: short tasks on the fixed worker pool; tasks that wait on I/O, locks or
// other threads on the blocking pool, which grows on demand so they never hold up the workers.
enum class RunOn { kWorker, kBlocking };

// The program's asynchronous runtime: a small worker pool with timers, and a pool of threads
// allowed to block. Shutdown cancels every timer, drops tasks that have not started, lets
// running tasks finish and joins every thread.
class TaskRuntime {
 public:
  struct Options {
    std::size_t workers = 0;                // 0: one per processor, at most 4
    std::size_t max_blocking_threads = 32;  // beyond this, blocking tasks wait in line
    std::string worker_name = "kestrin-worker";
    std::string blocking_name = "kestrin-block";
  };

  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;
  // Runs, then says how long to wait before the next run; none ends the timer.
  using RepeatingTask = std::function<std::optional<Duration>()>;

  static Result<std::unique_ptr<TaskRuntime>> start(Options options);
  static Result<std::unique_ptr<TaskRuntime>> start() { return start(Options{}); }

  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // False when the runtime is shutting down and the task was dropped. A task that stops with a
  // fatal error has its message written; the thread goes on with the next task.
  bool spawn(Task task);
  bool spawn_blocking(Task task);

  // Runs task once after delay. An inactive handle when the runtime is shutting down.
  TimerHandle run_after(Duration delay, Task task, RunOn where = RunOn::kWorker);
  // Runs task after first_delay, then again after each delay it returns, measured from the
  // end of its run, so two runs of one timer never overlap.
  TimerHandle run_repeating(Duration first_delay, RepeatingTask task, RunOn where = RunOn::kWorker);

  // Set once shutdown begins; long tasks test it to end early.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Idempotent; must not be called from one of the runtime's own threads.
  void shutdown();

  std::size_t worker_count() const;
  std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  TaskRuntime();
  TimerHandle start_timer(Duration delay, RepeatingTask task, RunOn where);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrin::shell
