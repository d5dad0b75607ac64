#include "shell/task_runtime.h"

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/thread.h"

namespace kestrin::shell {
namespace {

// The runtime whose thread is running the current code, to refuse a shutdown from inside.
thread_local const void* current_runtime = nullptr;

// A task that stops with a fatal error has its message written; its thread goes on.
template <class Body>
void run_task(Body&& body) {
  run_thread_body(std::forward<Body>(body));
}

}  // namespace

struct TimerHandle::State {
  State(asio::io_context& io, TaskRuntime::RepeatingTask task, RunOn where)
      : strand(asio::make_strand(io)), timer(strand), task(std::move(task)), where(where) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // touched only on the strand
  TaskRuntime::RepeatingTask task;
  RunOn where;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

void TimerHandle::cancel() {
  auto state = state_.lock();
  if (!state) return;
  state->cancelled.store(true, std::memory_order_release);
  // Wakes a waiting timer now, so its task and captures go without waiting for the delay.
  asio::post(state->strand, [state] { state->timer.cancel(); });
}

bool TimerHandle::active() const {
  auto state = state_.lock();
  return state && !state->finished.load(std::memory_order_acquire) &&
         !state->cancelled.load(std::memory_order_acquire);
}

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::string name, const void* owner)
      : max_threads_(std::max<std::size_t>(max_threads, 1)),
        name_(std::move(name)),
        owner_(owner) {}

  bool submit(TaskRuntime::Task task) {
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
    // Every waiting thread will take one queued task; start another when they are too few.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      auto thread = Thread::start({name_, 0}, [this] { loop(); });
      if (!thread && threads_.empty()) {
        queue_.pop_back();
        return false;
      }
      if (thread) threads_.push_back(std::move(thread.value()));
    }
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  void stop() {
    std::deque<TaskRuntime::Task> dropped;
    std::vector<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
  }

  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  void loop() {
    current_runtime = owner_;
    for (;;) {
      TaskRuntime::Task task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run_task(task);
    }
  }

  const std::size_t max_threads_;
  const std::string name_;
  const void* const owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TaskRuntime::Task> queue_;
  std::vector<Thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

struct TaskRuntime::Impl {
  Impl(std::size_t max_blocking, std::string blocking_name, const void* owner)
      : work(asio::make_work_guard(io)), blocking(max_blocking, std::move(blocking_name), owner) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<Thread> workers;
  BlockingPool blocking;
  std::mutex timers_mutex;
  std::unordered_set<std::shared_ptr<TimerHandle::State>> timers;
  std::once_flag shutdown_once;
};

namespace {

using TimerState = std::shared_ptr<TimerHandle::State>;

}  // namespace

TaskRuntime::TaskRuntime() = default;

Result<std::unique_ptr<TaskRuntime>> TaskRuntime::start(Options options) {
  std::size_t workers = options.workers;
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);

  std::unique_ptr<TaskRuntime> runtime(new TaskRuntime());
  runtime->impl_ = std::make_unique<Impl>(options.max_blocking_threads,
                                          std::move(options.blocking_name), runtime.get());
  Impl* impl = runtime->impl_.get();
  const void* owner = runtime.get();
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = Thread::start({options.worker_name, 0}, [impl, owner] {
      current_runtime = owner;
      impl->io.run();
    });
    if (!thread) {
      runtime->shutdown();
      return make_error("task runtime: " + thread.error());
    }
    impl->workers.push_back(std::move(thread.value()));
  }
  return runtime;
}

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::spawn(Task task) {
  if (stopping()) return false;
  asio::post(impl_->io, [task = std::move(task)]() mutable { run_task(task); });
  return true;
}

bool TaskRuntime::spawn_blocking(Task task) {
  if (stopping()) return false;
  return impl_->blocking.submit(std::move(task));
}

TimerHandle TaskRuntime::run_after(Duration delay, Task task, RunOn where) {
  return start_timer(
      delay,
      [task = std::move(task)]() -> std::optional<Duration> {
        task();
        return std::nullopt;
      },
      where);
}

TimerHandle TaskRuntime::run_repeating(Duration first_delay, RepeatingTask task, RunOn where) {
  return start_timer(first_delay, std::move(task), where);
}

TimerHandle TaskRuntime::start_timer(Duration delay, RepeatingTask task, RunOn where) {
  if (stopping()) return TimerHandle();
  auto state = std::make_shared<TimerHandle::State>(impl_->io, std::move(task), where);
  {
    std::lock_guard lock(impl_->timers_mutex);
    impl_->timers.insert(state);
  }
  Impl* impl = impl_.get();
  const std::atomic<bool>* stopping_flag = &stopping_;

  // Every step below runs on the timer's strand, the only place its asio timer is touched.
  struct Steps {
    Impl* impl;
    const std::atomic<bool>* stopping;

    bool should_go_on(const TimerState& state) const {
      return !state->cancelled.load(std::memory_order_acquire) &&
             !stopping->load(std::memory_order_acquire);
    }

    void finish(const TimerState& state) const {
      if (state->finished.exchange(true, std::memory_order_acq_rel)) return;
      std::lock_guard lock(impl->timers_mutex);
      impl->timers.erase(state);
    }

    void after_run(const TimerState& state, std::optional<Duration> next) const {
      if (next && should_go_on(state)) {
        arm(state, *next);
      } else {
        finish(state);
      }
    }

    // The task's result, or none when it stopped with a fatal error (the timer ends then).
    std::optional<Duration> run(const TimerState& state) const {
      std::optional<Duration> next;
      run_task([&] { next = state->task(); });
      return next;
    }

    void arm(const TimerState& state, Duration delay) const {
      state->timer.expires_after(delay);
      state->timer.async_wait(
          asio::bind_executor(state->strand, [steps = *this, state](const asio::error_code& error) {
            if (error || !steps.should_go_on(state)) {
              steps.finish(state);
              return;
            }
            if (state->where == RunOn::kWorker) {
              steps.after_run(state, steps.run(state));
              return;
            }
            const bool queued = steps.impl->blocking.submit([steps, state] {
              auto next = steps.run(state);
              asio::post(state->strand, [steps, state, next] { steps.after_run(state, next); });
            });
            if (!queued) steps.finish(state);
          }));
    }
  };

  const Steps steps{impl, stopping_flag};
  asio::post(state->strand, [steps, state, delay] {
    if (steps.should_go_on(state)) {
      steps.arm(state, delay);
    } else {
      steps.finish(state);
    }
  });
  return TimerHandle(state);
}

void TaskRuntime::shutdown() {
  if (!impl_) return;
  if (current_runtime == this) fatal("task runtime: shut down from one of its own threads");
  std::call_once(impl_->shutdown_once, [this] {
    stopping_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(impl_->timers_mutex);
      for (const auto& timer : impl_->timers) {
        timer->cancelled.store(true, std::memory_order_release);
      }
    }
    // Handlers not yet started are dropped; running ones finish before their thread joins.
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    impl_->blocking.stop();
    std::lock_guard lock(impl_->timers_mutex);
    impl_->timers.clear();
  });
}

std::size_t TaskRuntime::worker_count() const { return impl_ ? impl_->workers.size() : 0; }

std::size_t TaskRuntime::blocking_thread_count() const {
  return impl_ ? impl_->blocking.thread_count() : 0;
}

}  // namespace kestrin::shell
