#include "shell/main_thread.h"

#include <utility>

namespace kestrin::shell {

MainThreadCalls::MainThreadCalls(Poster poster)
    : shared_(std::make_shared<Shared>()), poster_(std::move(poster)) {}

Result<void> MainThreadCalls::call(std::function<void()> work) {
  const Error exiting = make_error("main thread: the application is exiting");
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return exiting;
  }
  // The task holds the shared state, not this object: it may outlive both.
  const bool posted = poster_([shared = shared_, done, work = std::move(work)] {
    {
      std::lock_guard lock(shared->mutex);
      // The caller was released already and its stack is gone.
      if (shared->stopped) return;
    }
    work();
    std::lock_guard lock(shared->mutex);
    *done = true;
    shared->changed.notify_all();
  });
  if (!posted) return make_error("main thread: the task could not be queued");

  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return *done || shared_->stopped; });
  if (!*done) return exiting;
  return {};
}

void MainThreadCalls::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->changed.notify_all();
}

bool MainThreadCalls::stopped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopped;
}

}  // namespace kestrin::shell
