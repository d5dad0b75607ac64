#include "base/thread.h"

#include <memory>
#include <utility>

#include "base/fatal.h"

namespace kestrin {
namespace {

struct StartRecord {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* argument) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
  if (!record->name.empty()) {
    pthread_setname_np(pthread_self(), record->name.substr(0, 15).c_str());
  }
  const bool completed = run_thread_body(record->body);
  static int completed_marker;
  return completed ? &completed_marker : nullptr;
}

}  // namespace

Result<Thread> Thread::start(Options options, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return make_error(errno_text("thread", rc));
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attributes, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attributes);
      return make_error(errno_text("thread stack", rc));
    }
  }
  auto record = std::make_unique<StartRecord>(StartRecord{std::move(options.name), std::move(body)});
  Thread thread;
  const int rc = pthread_create(&thread.handle_, &attributes, thread_entry, record.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return make_error(errno_text("thread", rc));
  record.release();  // owned by the thread now
  thread.started_ = true;
  return thread;
}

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

bool Thread::join() {
  if (!started_) return false;
  void* result = nullptr;
  pthread_join(handle_, &result);
  started_ = false;
  return result != nullptr;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(handle_);
  started_ = false;
}

ThreadsToProcessEnd::~ThreadsToProcessEnd() {
  for (Thread& thread : threads_) thread.detach();
}

}  // namespace kestrin
