#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace kestrin {

// The started thread's side of start_with_first_report: its body sends one report (that it
// is ready, or why it is not) and goes on. Reports after the first are ignored; a body that
// ends without reporting lets its starter know at once.
template <class Report>
class FirstReport {
 public:
  explicit FirstReport(std::promise<Report> promise) : promise_(std::move(promise)) {}
  FirstReport(FirstReport&&) noexcept = default;
  FirstReport& operator=(FirstReport&&) noexcept = default;

  void send(Report report) {
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(report));
  }

 private:
  std::promise<Report> promise_;
  bool sent_ = false;
};

template <class Report>
struct StartedWithReport {
  Thread thread;
  // None when the thread ended without reporting or missed the deadline (`timed_out`); a
  // thread that missed it may still be running.
  std::optional<Report> report;
  bool timed_out = false;
};

// Starts `body(FirstReport<Report>)` on a thread of its own and waits for its first report,
// for its end, or for `deadline` (none: no limit), whichever comes first.
template <class Report, class Body>
Result<StartedWithReport<Report>> start_with_first_report(
    Thread::Options options, std::optional<std::chrono::steady_clock::time_point> deadline,
    Body body) {
  std::promise<Report> promise;
  std::future<Report> reply = promise.get_future();
  // The reporter goes with the thread alone: a thread that ends without reporting breaks it.
  auto thread = Thread::start(
      std::move(options),
      [body = std::move(body), reporter = std::make_shared<FirstReport<Report>>(
                                   std::move(promise))]() mutable { body(std::move(*reporter)); });
  if (!thread) return std::move(thread).take_error();
  StartedWithReport<Report> started{std::move(*thread), std::nullopt, false};
  if (deadline && reply.wait_until(*deadline) != std::future_status::ready) {
    started.timed_out = true;
    return started;
  }
  try {
    started.report.emplace(reply.get());
  } catch (const std::future_error&) {
    // The thread ended without reporting.
  }
  return started;
}

// Threads that missed their start deadline and were told to stop: each ends by itself once
// it sees its flag. Their starter answers at once and hands them here; they are joined when
// this owner goes.
class LateThreads {
 public:
  LateThreads() = default;
  LateThreads(const LateThreads&) = delete;
  LateThreads& operator=(const LateThreads&) = delete;
  ~LateThreads() { join_all(); }

  void keep(Thread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  void join_all() {
    std::vector<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (Thread& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<Thread> threads_;
};

}  // namespace kestrin
