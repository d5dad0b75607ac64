#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace kestrin::shell {

// Work that another thread hands to the main thread and waits for. Once the main loop has
// stopped, waiting callers are released with an error and later work is refused, so no thread
// waits for a loop that will never run again.
class MainThreadCalls {
 public:
  // Queues a task for the main thread; false when it cannot.
  using Poster = std::function<bool(std::function<void()> task)>;

  explicit MainThreadCalls(Poster poster);

  // Runs work on the main thread and returns once it has run. Must not be called on the main
  // thread (it would wait for itself) nor while holding a lock the main thread may take.
  Result<void> call(std::function<void()> work);

  // Called on the main thread when its loop has ended; work not yet run never runs.
  void stop();
  bool stopped() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  std::shared_ptr<Shared> shared_;
  Poster poster_;
};

}  // namespace kestrin::shell
