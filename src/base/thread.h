#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestrin {

// A joinable thread with a name and, where asked, a stack size of its own. The body runs
// under run_thread_body, so a fatal error ends this thread only, with its message written.
class Thread {
 public:
  struct Options {
    std::string name;            // at most 15 bytes are kept by the system
    std::size_t stack_size = 0;  // 0: the system default
  };

  static Result<Thread> start(Options options, std::function<void()> body);

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still running when its owner goes is a bug of the owner: it is joined here.
  ~Thread();

  bool joinable() const { return started_; }
  // Returns true when the body ran to its end, false when it stopped with a fatal error.
  bool join();
  // Lets the thread run on unowned until the process ends; only for ThreadsToProcessEnd.
  void detach();

 private:
  std::uintptr_t handle_ = 0;  // the system's handle, held as a number
  bool started_ = false;
};

// Threads that run until the process ends (their loops wait in the system with nothing to
// wake them). Their owner holds them here instead of leaking them; when the owner goes, the
// threads are left to the process's exit rather than joined.
class ThreadsToProcessEnd {
 public:
  ThreadsToProcessEnd() = default;
  ThreadsToProcessEnd(const ThreadsToProcessEnd&) = delete;
  ThreadsToProcessEnd& operator=(const ThreadsToProcessEnd&) = delete;
  ~ThreadsToProcessEnd();

  void keep(Thread thread) { threads_.push_back(std::move(thread)); }

 private:
  std::vector<Thread> threads_;
};

}  // namespace kestrin
