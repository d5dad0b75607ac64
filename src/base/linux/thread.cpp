#include <pthread.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"

namespace kestrin {
namespace {

// Thread keeps the handle as a number so that its header needs no system one.
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t));

pthread_t native(std::uintptr_t handle) { return static_cast<pthread_t>(handle); }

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
  auto record =
      std::make_unique<StartRecord>(StartRecord{std::move(options.name), std::move(body)});
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attributes, thread_entry, record.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return make_error(errno_text("thread", rc));
  record.release();  // owned by the thread now
  Thread thread;
  thread.handle_ = static_cast<std::uintptr_t>(handle);
  thread.started_ = true;
  return thread;
}

bool Thread::join() {
  if (!started_) return false;
  void* result = nullptr;
  pthread_join(native(handle_), &result);
  started_ = false;
  return result != nullptr;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(native(handle_));
  started_ = false;
}

}  // namespace kestrin
