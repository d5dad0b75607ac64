#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "shell/main_thread.h"

namespace kestrin::shell::testing {
namespace {

using MainThreadTest = ShellTest;

TEST_F(MainThreadTest, WorkerThreadsReachTheMainThread) {
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> posted_ran_on_main{false};
  std::atomic<bool> worker_done{false};
  Result<std::string> answer = make_error("not asked");
  Result<std::thread::id> ran_on = make_error("not asked");

  std::thread worker([&] {
    ASSERT_TRUE(
        app_->post([&] { posted_ran_on_main = std::this_thread::get_id() == main_id; }).ok());
    // Waits for the answer, which comes from the main thread; a Result is handed through.
    ran_on = app_->run_on_main([] { return std::this_thread::get_id(); });
    answer = app_->run_on_main([]() -> Result<std::string> { return make_error("refused"); });
    worker_done = true;
  });
  EXPECT_TRUE(run_until([&] { return worker_done.load(); }));
  worker.join();
  EXPECT_TRUE(posted_ran_on_main);
  ASSERT_TRUE(ran_on);
  EXPECT_EQ(*ran_on, main_id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "refused");

  // On the main thread itself the work runs at once.
  EXPECT_EQ(app_->run_on_main([] { return 7; }).value_or(0), 7);
}

TEST_F(MainThreadTest, DelayedTasksWaitTheirTurn) {
  std::vector<int> order;
  ASSERT_TRUE(app_->post([&] { order.push_back(2); }, std::chrono::milliseconds(150)).ok());
  ASSERT_TRUE(app_->post([&] { order.push_back(1); }).ok());
  EXPECT_TRUE(run_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A queue that the test runs by hand stands in for the main loop.
TEST(MainThreadCallsTest, StoppingReleasesWaitersAndDropsTheirWork) {
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  MainThreadCalls calls([&](std::function<void()> task) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(task));
    return true;
  });

  std::atomic<bool> ran{false};
  Result<void> waited = make_error("not yet");
  std::thread caller([&] { waited = calls.call([&] { ran = true; }); });
  // Once the work is queued the caller is waiting: the loop ends without running it.
  for (;;) {
    std::lock_guard lock(queue_mutex);
    if (!queue.empty()) break;
  }
  calls.stop();
  caller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "main thread: the application is exiting");
  queue.front()();  // a loop that still ran it late must not touch the caller's state
  EXPECT_FALSE(ran);
  EXPECT_FALSE(calls.call([] {}));
}

TEST(MainThreadCallsTest, AQueueThatRefusesIsAnError) {
  MainThreadCalls calls([](std::function<void()>) { return false; });
  const auto result = calls.call([] {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "main thread: the task could not be queued");
}

}  // namespace
}  // namespace kestrin::shell::testing
