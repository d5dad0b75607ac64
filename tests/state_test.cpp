#include <gtest/gtest.h>

#include <atomic>

#include "app/state.h"
#include "base/thread.h"
#include "shell/managed_state.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

std::string fatal_message(auto&& body) {
  try {
    body();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "no fatal error";
}

TEST(ManagedState, OneValuePerTypeAndFatalBeforeRegistration) {
  shell::ManagedState registry;
  EXPECT_EQ(fatal_message([&] { registry.state<State>(); }),
            "state() called before manage() for kestrin::State");
  EXPECT_EQ(fatal_message([&] { registry.state<Upd>(); }),
            "state() called before manage() for kestrin::Upd");

  ASSERT_TRUE(registry.manage(std::make_unique<Upd>()));
  ASSERT_TRUE(registry.manage(std::make_unique<State>(default_settings(), true)));
  State& first = registry.state<State>();
  Settings other = default_settings();
  other.pttKey = "KeyZ";
  EXPECT_FALSE(registry.manage(std::make_unique<State>(other, false)));  // refused, dropped
  EXPECT_EQ(&registry.state<State>(), &first);
  EXPECT_EQ(first.settings.lock()->pttKey, "Backquote");
  EXPECT_TRUE(first.hook_ok);
}

TEST(ManagedState, UpdStartsEmpty) {
  Upd upd;
  EXPECT_TRUE(upd.dialog_version.lock()->empty());
  EXPECT_TRUE(upd.notified_version.lock()->empty());
  EXPECT_EQ(*upd.tray_item.lock(), nullptr);
  EXPECT_FALSE(upd.pending.lock()->has_value());
  EXPECT_FALSE(upd.in_call.load());
  EXPECT_FALSE(upd.checking.load());
}

TEST(Guarded, LockLeftByAFatalErrorIsUnusable) {
  Guarded<int> value(1);
  auto thread = Thread::start({"poisoner"}, [&] {
    auto held = value.lock();
    *held = 2;
    fatal("stopped while holding the lock");
  });
  ASSERT_TRUE(thread.ok());
  EXPECT_FALSE(thread->join());  // the body ended with the fatal error
  EXPECT_TRUE(value.poisoned());
  EXPECT_EQ(fatal_message([&] { value.lock(); }),
            "a lock was left by a thread that stopped with a fatal error");
  // And it stays unusable.
  EXPECT_NE(fatal_message([&] { value.lock(); }), "no fatal error");
}

TEST(Thread, RunsWithTheAskedStackAndName) {
  std::atomic<std::size_t> stack_size{0};
  std::string name;
  auto thread = Thread::start({"context", 8u << 20}, [&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    stack_size = size;
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(thread.ok());
  EXPECT_TRUE(thread->join());
  EXPECT_GE(stack_size.load(), 8u << 20);
  EXPECT_EQ(name, "context");
}

}  // namespace
}  // namespace kestrin
