#include "shell/dialog.h"

#include "base/fatal.h"

namespace kestrin::shell {

Result<std::unique_ptr<DialogAnswerThread>> DialogAnswerThread::start() {
  std::unique_ptr<DialogAnswerThread> answers(new DialogAnswerThread());
  DialogAnswerThread* self = answers.get();
  auto thread = Thread::start({"kestrin-dialog", 0}, [self] { self->loop(); });
  if (!thread) return make_error("dialogs: " + thread.error());
  answers->thread_ = std::move(*thread);
  return answers;
}

DialogAnswerThread::~DialogAnswerThread() { stop(); }

bool DialogAnswerThread::deliver(DialogCallback callback, DialogAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.emplace_back(std::move(callback), std::move(answer));
  }
  wake_.notify_one();
  return true;
}

void DialogAnswerThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DialogAnswerThread::loop() {
  for (;;) {
    std::pair<DialogCallback, DialogAnswer> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A callback that stops with a fatal error has its message written; later answers still
    // arrive.
    run_thread_body([&] { next.first(std::move(next.second)); });
  }
}

}  // namespace kestrin::shell
