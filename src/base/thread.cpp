#include "base/thread.h"

#include <utility>

namespace kestrin {

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (started_) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

ThreadsToProcessEnd::~ThreadsToProcessEnd() {
  for (Thread& thread : threads_) thread.detach();
}

}  // namespace kestrin
