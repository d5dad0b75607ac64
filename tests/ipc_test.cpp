#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "shell/events.h"
#include "shell/ipc.h"
#include "shell/page_scripts.h"

namespace kestrin::shell {
namespace {

const context::AccessTable& access() {
  static const context::AccessTable table = [] {
    const std::array<std::string, 2> trusted = {"https://app.kestrin.test", "https://kestrin.test"};
    auto built = context::build_access_table(context::build_manifests(), trusted);
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return table;
}

TEST(IpcAdmitTest, ChecksTheFramesOriginAndWindow) {
  struct Case {
    const char* key;
    const char* window;
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"desktop_info", "main", "https://app.kestrin.test", true},
      {"desktop_info", "main", "https://kestrin.test", true},
      {"desktop_info", "main", "kestrin-app://localhost", true},
      {"toast_push", "main", "kestrin-app://localhost", true},
      {"plugin:notification|notify", "main", "https://app.kestrin.test", true},
      {"desktop_info", "main", "http://app.kestrin.test", false},
      {"desktop_info", "main", "https://app.kestrin.test:8443", false},
      {"desktop_info", "main", "https://other.kestrin.test", false},
      {"desktop_info", "main", "https://app.kestrin.test.evil.test", false},
      {"desktop_info", "main", "null", false},
      {"desktop_info", "main", "", false},
      {"desktop_info", "main", "kestrin-app://elsewhere", false},
      {"desktop_info", "toasts", "kestrin-app://localhost", false},
      {"toast_list", "main", "kestrin-app://localhost", false},
      {"plugin:event|listen", "main", "kestrin-app://localhost", false},
      {"toast_list", "toasts", "kestrin-app://localhost", true},
      {"plugin:event|emit_to", "toasts", "kestrin-app://localhost", true},
      {"toast_list", "toasts", "https://app.kestrin.test", false},
      {"plugin:app|version", "main", "https://app.kestrin.test", false},
      {"Desktop_info", "main", "https://app.kestrin.test", false},
  };
  for (const auto& c : cases) {
    auto admitted = admit_call(access(), c.key, c.window, c.origin);
    EXPECT_EQ(admitted.ok(), c.admitted) << c.key << " " << c.window << " " << c.origin;
    if (!admitted) {
      EXPECT_EQ(admitted.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

struct Recorded {
  int answers = 0;
  bool ok = false;
  std::string payload;
};

std::shared_ptr<Responder> recorder(Recorded& out) {
  return std::make_shared<Responder>([&out](bool ok, std::string payload) {
    ++out.answers;
    out.ok = ok;
    out.payload = std::move(payload);
  });
}

TEST(IpcResponderTest, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  Recorded first;
  {
    auto responder = recorder(first);
    EXPECT_TRUE(responder->resolve("1"));
    EXPECT_FALSE(responder->reject("late"));
  }
  EXPECT_EQ(first.answers, 1);
  EXPECT_TRUE(first.ok);

  Recorded dropped;
  { auto responder = recorder(dropped); }
  EXPECT_EQ(dropped.answers, 1);
  EXPECT_FALSE(dropped.ok);
}

TEST(IpcInvokeTest, ArgumentsMustBeAnObjectAndChannelsAreRead) {
  Recorded out;
  EXPECT_FALSE(make_invoke("x", "[1]", "main", recorder(out), nullptr));
  EXPECT_FALSE(make_invoke("x", "{", "main", recorder(out), nullptr));

  std::vector<std::uint64_t> opened;
  auto call = make_invoke("capture_start", R"({"onData":{"__kestrinChannel":3},"bad":{"x":1}})",
                          "main", recorder(out), [&](std::uint64_t id) {
                            opened.push_back(id);
                            auto queue = std::make_shared<FrameQueue>(nullptr);
                            return std::make_shared<FramePageChannel>(queue, id);
                          });
  ASSERT_TRUE(call);
  auto channel = call->channel("onData");
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ((*channel)->id(), 3u);
  EXPECT_EQ(call->channel("bad").error(),
            "invalid args `bad` for command `capture_start`: invalid type: map, expected a page "
            "channel");
  EXPECT_FALSE(call->channel("missing"));
  EXPECT_EQ(opened, std::vector<std::uint64_t>{3});

  // A call nobody handles gets the shell's own text.
  dispatch_call([](Invoke&) { return false; }, std::move(*call));
  EXPECT_EQ(out.payload, "command capture_start not found");
}

TEST(IpcChannelTest, QueuesInOrderWakesOnceAndFailsOnceClosed) {
  int wakes = 0;
  FrameQueue queue([&] { ++wakes; });
  const std::vector<std::uint8_t> a = {1, 2, 3};
  const std::vector<std::uint8_t> empty;
  ASSERT_TRUE(queue.send(7, a).ok());
  ASSERT_TRUE(queue.send(8, empty).ok());
  EXPECT_EQ(wakes, 1);  // one wake until the queue is drained
  auto messages = read_batch(queue.take_batch());
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].channel, 7u);
  EXPECT_EQ((*messages)[0].bytes, a);
  EXPECT_EQ((*messages)[1].channel, 8u);
  EXPECT_TRUE((*messages)[1].bytes.empty());
  EXPECT_TRUE(queue.take_batch().empty());
  ASSERT_TRUE(queue.send(7, a).ok());
  EXPECT_EQ(wakes, 2);

  // A page that never reads does not hold memory without bound.
  const std::vector<std::uint8_t> big(FrameQueue::kMaxQueuedBytes / 2);
  EXPECT_TRUE(queue.send(1, big).ok());
  EXPECT_FALSE(queue.send(1, big).ok());

  queue.close();
  EXPECT_EQ(queue.send(7, a).error(), "page channel: the page is gone");
  EXPECT_FALSE(read_batch(std::vector<std::uint8_t>{1, 0, 0, 0, 9, 0, 0, 0, 1}));
}

TEST(IpcChannelTest, ABacklogLeavesInBoundedBatchesInOrder) {
  int wakes = 0;
  FrameQueue queue([&] { ++wakes; });
  // Three messages of 0.4 batch each, one larger than a batch, a small one.
  const std::size_t part = FrameQueue::kBatchBytes * 2 / 5;
  const std::vector<std::size_t> sizes = {part, part, part, FrameQueue::kBatchBytes + 1, 3};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(
        queue.send(static_cast<std::uint32_t>(i), std::vector<std::uint8_t>(sizes[i])).ok());
  }
  EXPECT_EQ(wakes, 1);
  std::vector<std::vector<std::uint32_t>> batches;
  for (auto batch = queue.take_batch(); !batch.empty(); batch = queue.take_batch()) {
    if (batches.empty()) {
      // What is left is the taker's to fetch: no wake while any is.
      ASSERT_TRUE(queue.send(5, {}).ok());
      EXPECT_EQ(wakes, 1);
    }
    auto messages = read_batch(batch);
    ASSERT_TRUE(messages);
    batches.emplace_back();
    for (const auto& message : *messages) batches.back().push_back(message.channel);
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}, {3}, {4, 5}}));
  ASSERT_TRUE(queue.send(7, std::vector<std::uint8_t>{1}).ok());
  EXPECT_EQ(wakes, 2);  // drained: the next message wakes again
}

// The scripts are files the build embeds: each marker the program fills stands exactly once, and
// no script is left with one.
TEST(PageScriptsTest, EveryMarkerIsFilledOnce) {
  const std::pair<std::string_view, std::string_view> markers[] = {
      {page_scripts::relay(), "__KESTRIN_POST__"},
      {page_scripts::event_delivery(), "__KESTRIN_EVENT__"},
      {page_scripts::media_guard(), "__KESTRIN_GUARD_ROOTS__"},
  };
  for (const auto& [script, marker] : markers) {
    const auto at = script.find(marker);
    ASSERT_NE(at, std::string_view::npos) << marker;
    EXPECT_EQ(script.find(marker, at + 1), std::string_view::npos) << marker;
  }
  const std::uint64_t ids[] = {3, 9};
  for (const std::string& filled :
       {ipc_relay_script("null"), event_delivery_script("e", "{}", ids),
        page_scripts::fill_marker(page_scripts::media_guard(), "__KESTRIN_GUARD_ROOTS__", ""),
        std::string(page_scripts::page_api()), std::string(page_scripts::domain_lock()),
        std::string(page_scripts::media_fence()), std::string(page_scripts::foreign_frame_test()),
        std::string(page_scripts::media_guard_shadow())}) {
    for (const auto& marker : markers) {
      EXPECT_EQ(filled.find(marker.second), std::string::npos) << filled.substr(0, 200);
    }
  }
  EXPECT_NE(event_delivery_script("e", "{}", ids).find("({event:\"e\",payload:\"{}\",ids:[3,9]})"),
            std::string::npos);
}

TEST(IpcEventsTest, ListenersAreKeptPerWindowAndEventCommandsCheckNames) {
  EventListeners listeners;
  std::vector<std::string> delivered;
  const EventDeliver deliver = [&](const std::string& label, std::string_view event,
                                   std::string_view payload,
                                   const std::vector<std::uint64_t>& ids) {
    delivered.push_back(label + " " + std::string(event) + " " + std::string(payload) + " " +
                        std::to_string(ids.size()));
  };
  auto run = [&](const std::string& command, const std::string& args, Recorded& out) {
    auto call = make_invoke(command, args, "toasts", recorder(out), nullptr);
    EXPECT_TRUE(call);
    return handle_event_command(*call, listeners, deliver);
  };
  Recorded listened;
  ASSERT_TRUE(run("plugin:event|listen", R"({"event":"toast-list","handler":0})", listened));
  ASSERT_TRUE(listened.ok);
  Recorded emitted;
  ASSERT_TRUE(
      run("plugin:event|emit", R"({"event":"toast-list","payload":{"a": [1, 2.5]}})", emitted));
  ASSERT_TRUE(run("plugin:event|emit_to", R"({"target":{"label":"toasts"},"event":"toast-list"})",
                  emitted));
  ASSERT_TRUE(run("plugin:event|emit_to", R"({"target":"main","event":"toast-list"})", emitted));
  EXPECT_EQ(delivered, (std::vector<std::string>{R"(toasts toast-list {"a":[1,2.5]} 1)",
                                                 "toasts toast-list null 1"}));
  Recorded bad;
  ASSERT_TRUE(run("plugin:event|listen", R"({"event":"a b"})", bad));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.payload.find("`event` for command `plugin:event|listen`"), std::string::npos);
  Recorded unlistened;
  ASSERT_TRUE(run("plugin:event|unlisten",
                  R"({"event":"toast-list","eventId":)" + listened.payload + "}", unlistened));
  EXPECT_TRUE(listeners.handlers("toasts", "toast-list").empty());
  Recorded other;
  EXPECT_FALSE(run("plugin:event|other", R"({"event":"x"})", other));
  EXPECT_FALSE(run("desktop_info", "{}", other));
}

TEST(IpcEventsTest, TheProgramHearsWhatPagesEmitToAll) {
  EventListeners listeners;
  std::vector<std::string> heard;
  listeners.listen_native("toast-painted", [&](const std::string& label, std::string_view payload) {
    heard.push_back(label + " " + std::string(payload));
  });
  const EventDeliver deliver = [](const std::string&, std::string_view, std::string_view,
                                  const std::vector<std::uint64_t>&) {};
  for (const char* args :
       {R"({"event":"toast-painted","payload":["a","b"]})", R"({"event":"toast-painted"})",
        R"({"event":"toast-list","payload":1})", R"({"event":"toast painted","payload":2})"}) {
    Recorded out;
    auto call = make_invoke("plugin:event|emit", args, "toasts", recorder(out), nullptr);
    ASSERT_TRUE(call);
    EXPECT_TRUE(handle_event_command(*call, listeners, deliver));
  }
  // To one window only: not the program's.
  Recorded out;
  auto to_one = make_invoke("plugin:event|emit_to",
                            R"({"target":"main","event":"toast-painted","payload":3})", "toasts",
                            recorder(out), nullptr);
  ASSERT_TRUE(to_one);
  EXPECT_TRUE(handle_event_command(*to_one, listeners, deliver));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(toasts ["a","b"])", "toasts null"}));
}

}  // namespace
}  // namespace kestrin::shell
