// Capture seen from the page: the bridge's capture calls go through the real dispatcher and
// capture routes; the messages arrive on the page channel and are checked in JavaScript.
// The program's headers first: Xlib's macros (Bool, Status, ...) must not reach them.
#include "app/bridge.h"
#include "app/commands.h"
#include "capture/session.h"
#include "capture/source_id.h"
#include "ipc_fixture.h"
#include "platform/monitors.h"
#include "shell/task_runtime.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "moving_window.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;

// Installed before start: every raw message of a capture channel is checked against the
// message layout on its way to the bridge, which then decodes it as the web application sees
// it. Problems are collected in cap.bad.
constexpr const char* kPageChecks = R"JS(
const cap = window.cap = {kinds: {}, bad: [], videos: 0, keys: 0, events: [], lastPts: -1n,
                          firstVideo: null, after: 0};
const bytes = (m) => m instanceof ArrayBuffer ? new Uint8Array(m)
    : ArrayBuffer.isView(m) ? new Uint8Array(m.buffer, m.byteOffset, m.byteLength)
    : Array.isArray(m) ? Uint8Array.from(m) : null;
// NAL unit types of an Annex-B access unit, or null when it does not start with a start code.
const nalTypes = (u) => {
  const types = [];
  let i = 0, first = true;
  while (i + 3 <= u.length) {
    const short = u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1;
    const long = i + 4 <= u.length && u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 0 &&
                 u[i + 3] === 1;
    if (short || long) {
      i += short ? 3 : 4;
      if (i < u.length) types.push(u[i] & 0x1f);
      first = false;
    } else if (first) {
      return null;
    } else {
      ++i;
    }
  }
  return types;
};
const check = (m) => {
  const u = bytes(m);
  if (!u || u.length === 0) { cap.bad.push('empty or unreadable message'); return; }
  cap.kinds[u[0]] = (cap.kinds[u[0]] || 0) + 1;
  if (u[0] === 1) {
    if (u.length < 14) { cap.bad.push('short video message ' + u.length); return; }
    if (u[1] > 1) cap.bad.push('key byte ' + u[1]);
    const pts = new DataView(u.buffer, u.byteOffset, u.byteLength).getBigUint64(2, true);
    if (pts <= cap.lastPts) cap.bad.push('pts ' + pts + ' after ' + cap.lastPts);
    cap.lastPts = pts;
    const types = nalTypes(u.subarray(10));
    if (types === null) { cap.bad.push('video data is not Annex-B'); return; }
    if ((u[1] === 1) !== types.includes(5)) cap.bad.push('key ' + u[1] + ' with NAL ' + types);
    if (!cap.firstVideo) {
      const at = (t) => types.indexOf(t);
      cap.firstVideo = {key: u[1], header: at(7) >= 0 && at(7) < at(8) && at(8) < at(5)};
    }
  } else if (u[0] === 3) {
    const text = new TextDecoder().decode(u.subarray(1));
    if (!/^\{"msg":"[^"]*","t":"state","v":"(resized|minimized|restored|gone|error)"\}$/
        .test(text)) {
      cap.bad.push('state ' + text);
    }
  } else {
    cap.bad.push('kind ' + u[0]);
  }
};
const C = window.__KESTRIN_SHELL__.core.Channel;
Object.defineProperty(C.prototype, 'onmessage', {
  configurable: true,
  set(handler) { this.handler = handler; },
  get() {
    const handler = this.handler;
    return typeof handler === 'function' && ((m) => { check(m); return handler(m); });
  },
});
cap.handlers = {
  video: (key, pts, data) => {
    cap.videos++;
    if (key) cap.keys++;
    if (!(data instanceof Uint8Array) || typeof pts !== 'number') cap.bad.push('bridge video');
  },
  audio: () => cap.bad.push('audio without audio: true'),
  event: (e) => cap.events.push(e.v + ':' + e.msg),
};
// Resolves when test() holds, rejects after ms.
cap.until = (test, ms) => new Promise((resolve, reject) => {
  const started = performance.now();
  const poll = setInterval(() => {
    if (test()) { clearInterval(poll); resolve(true); }
    else if (performance.now() - started > ms) { clearInterval(poll); reject('timed out'); }
  }, 10);
});
)JS";

// Threads of this process named name.
int threads_named(const std::string& name) {
  int count = 0;
  // Each entry of this folder is one thread. A thread that ends during the walk leaves a comm file
  // that cannot be opened or read, so getline fails and the thread is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // The kernel keeps at most 15 characters of a thread name, and "kestrin-capture" has exactly
    // 15, so the whole name can be compared. A longer name would never match here.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Runs the capture commands as the program would: a page with the bridge, the dispatcher behind it
// and a blocking pool. The tests act on the page through evaluate() and read what kPageChecks
// gathered in window.cap.
class CapturePageTest : public IpcShellTest {
 protected:
  void SetUp() override {
    IpcShellTest::SetUp();
    // Without an app there is nothing to install. runtime_ then stays null, which TearDown takes
    // as the sign that no capture can have been started.
    if (!app_) return;
    // The blocking pool the capture commands run on, as the program's start-up has it.
    auto runtime = TaskRuntime::start();
    ASSERT_TRUE(runtime) << runtime.error();
    // The plain pointer has to be taken before the next line moves ownership to the app's managed
    // state. From then on runtime_ only borrows the object.
    runtime_ = runtime->get();
    app_->managed().manage<TaskRuntime>(std::move(*runtime));
    install_commands(*app_, dispatcher_);
    // Page calls reach the commands through this handler, so it must be set before open_app loads
    // a page that uses them.
    handler = [this](Invoke& call) { return dispatcher_.dispatch(call); };
  }
  void TearDown() override {
    // The app's capture ends before its windows and their page channels go.
    if (runtime_) {
      // The session is stopped while the pool still runs, then the pool is shut down, and the base
      // class takes the windows down last.
      capture::stop_session(app_->managed().state<capture::CaptureState>());
      runtime_->shutdown();
    }
    IpcShellTest::TearDown();
  }

  // Returns null when the page could not be opened, so callers assert on it. The checks must be
  // installed before start() is called, because they replace the channel's onmessage accessor and
  // also define the cap.handlers that start() passes on.
  std::shared_ptr<Window> open_app() {
    auto window = open_page("main", "<!doctype html><body>capture</body>",
                            "https://app.kestrin.test/", std::string(bridge_script()));
    if (window) {
      EXPECT_EQ(evaluate(*window, std::string(kPageChecks) + "return 'ready'"), "ready");
    }
    return window;
  }
  // capture.start's answer as JSON, or "error: " and the rejection.
  nlohmann::json start(Window& window, const std::string& id, int tier) {
    // The id is put between single quotes as it stands, so it must not contain a quote; "window:"
    // or "screen:" and a number does not. The page script waits for the promise and returns the
    // answer as text.
    const std::string answer = evaluate(
        window, "return JSON.stringify(await window.__KESTRIN_DESKTOP__.capture.start({id: '" + id +
                    "', tierH: " + std::to_string(tier) +
                    ", fps: 30, bitrate: 4000000}, cap.handlers))");
    // Parsing without exceptions turns a rejection text into a discarded value, so the check below
    // can print the text itself. The check does not end the test: a later value() on a non-object
    // throws, which also fails it.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer;
    return parsed;
  }

  // Borrowed from the app's managed state; null until SetUp got as far as starting the pool.
  TaskRuntime* runtime_ = nullptr;
  CommandDispatcher dispatcher_;
};

TEST_F(CapturePageTest, WindowCaptureStreamsWellFormedMessagesToThePage) {
  MovingWindow moving(320, 240, 520, 40);
  // The window must be on the screen before its id is given to the capture. The 300 ms after it
  // let the main loop draw the first content.
  ASSERT_TRUE(run_until([&] { return moving.mapped(); }));
  run_for(300ms);
  auto window = open_app();
  ASSERT_TRUE(window);

  // The height of 240 is below the tier of 1080, so the picture is expected unscaled at 320 x 240.
  const auto answer = start(*window, "window:" + std::to_string(moving.xid()), 1080);
  // The defaults are chosen to fail: a missing number reads as 0 and a missing "hardware" as true,
  // so an absent key is noticed like a wrong value.
  EXPECT_EQ(answer.value("width", 0), 320);
  EXPECT_EQ(answer.value("height", 0), 240);
  EXPECT_EQ(answer.value("fps", 0), 30);
  EXPECT_FALSE(answer.value("hardware", true));
  // contains() comes first because operator[] on a const object must not be used with a missing
  // key.
  EXPECT_TRUE(answer.contains("audio") && answer["audio"].is_null());
  EXPECT_TRUE(answer.contains("audioError") && answer["audioError"].is_null());

  // header is true only for NAL types 7, 8 and 5 in that order, the parameter sets before the key
  // picture. Types 7,8,5 give the positions 0 < 1 < 2; with 7,5 alone the position of 8 is -1 and
  // the comparison fails.
  EXPECT_EQ(evaluate(*window,
                     "await cap.until(() => cap.videos >= 20, 10000);"
                     "return JSON.stringify([cap.firstVideo.key, cap.firstVideo.header])"),
            "[1,true]")
      << "the first picture is a key frame with its sequence header";

  // A key frame on request.
  EXPECT_EQ(evaluate(*window,
                     "const keys = cap.keys;"
                     "await window.__KESTRIN_DESKTOP__.capture.key();"
                     "await cap.until(() => cap.keys > keys, 5000); return 'key'"),
            "key");

  gtk_window_resize(moving.window(), 400, 300);
  // join() lists all events so far, so a second event beside the resize would change the text and
  // fail the comparison.
  EXPECT_EQ(evaluate(*window,
                     "await cap.until(() => cap.events.length > 0, 5000);"
                     "return cap.events.join()"),
            "resized:400x300");

  // Stop answers once the capture thread has ended: nothing arrives after it.
  EXPECT_EQ(evaluate(*window,
                     "const began = performance.now();"
                     "const answer = await window.__KESTRIN_DESKTOP__.capture.stop();"
                     "const took = performance.now() - began;"
                     "const count = cap.videos;"
                     "await new Promise((r) => setTimeout(r, 400));"
                     "return JSON.stringify([answer, took < 200 || took, cap.videos - count])"),
            "[null,true,0]");
  // In the answer above a slow stop shows its time in milliseconds in place of true, so the
  // failure tells how long it took. The thread count confirms the end from the side of the
  // process.
  EXPECT_EQ(threads_named("kestrin-capture"), 0);

  // The page collects problems instead of throwing, so one bad message does not hide the ones
  // after it.
  EXPECT_EQ(evaluate(*window, "return JSON.stringify(cap.bad)"), "[]");
  const auto counts = nlohmann::json::parse(evaluate(
      *window, "return JSON.stringify({kinds: cap.kinds, videos: cap.videos, keys: cap.keys})"));
  // kinds is counted on the raw channel and videos in the bridge's callback; equal numbers mean
  // that none was lost or added between the two.
  EXPECT_EQ(counts["kinds"].value("1", 0), counts["videos"].get<int>())
      << "every video message reached the bridge's handler";
  EXPECT_EQ(counts["kinds"].value("3", 0), 1);
  EXPECT_FALSE(counts["kinds"].contains("2"));
  // The first picture and the requested one make at least two key frames. The upper bound rules
  // out a stream of nothing but key frames.
  EXPECT_GE(counts["keys"].get<int>(), 2);
  EXPECT_LT(counts["keys"].get<int>(), counts["videos"].get<int>());
}

TEST_F(CapturePageTest, ScreenCaptureFromThePage) {
  MovingWindow moving(320, 240, 520, 40);
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& monitor = monitors.front();
  auto window = open_app();
  ASSERT_TRUE(window);

  const auto answer = start(*window, "screen:" + std::to_string(monitor.handle), 720);
  // The size is worked out from the monitor found at run time, so the test does not depend on the
  // size of the X screen.
  const auto expected = capture::output_size(monitor.rect.width(), monitor.rect.height(), 720);
  EXPECT_EQ(answer.value("width", 0U), expected.width);
  EXPECT_EQ(answer.value("height", 0U), expected.height);
  // The events must be empty as well: a screen whose size does not change has no state to report.
  EXPECT_EQ(evaluate(*window,
                     "await cap.until(() => cap.videos >= 10, 10000);"
                     "await window.__KESTRIN_DESKTOP__.capture.stop();"
                     "return JSON.stringify([cap.firstVideo.key, cap.bad, cap.events])"),
            "[1,[],[]]");
}

TEST_F(CapturePageTest, APageThatWentAwayEndsTheCaptureThread) {
  MovingWindow moving(256, 144, 520, 40);
  ASSERT_TRUE(run_until([&] { return moving.mapped(); }));
  run_for(300ms);
  auto window = open_app();
  ASSERT_TRUE(window);
  // The answer is not needed here. A failed start is reported inside start(), and the wait for
  // five pictures would then time out.
  start(*window, "window:" + std::to_string(moving.xid()), 720);
  EXPECT_EQ(evaluate(*window, "await cap.until(() => cap.videos >= 5, 10000); return 'streaming'"),
            "streaming");
  // The encoder's threads carry the capture thread's name too; all end with it.
  EXPECT_GE(threads_named("kestrin-capture"), 1);

  // Another page in the same window: the channel's owner is gone, the next send fails.
  ASSERT_TRUE(load_page(*window, "<!doctype html><body>elsewhere</body>",
                        "https://app.kestrin.test/other"));
  // Polled, because the thread learns that the page is gone only when it sends its next message.
  // The page never calls stop in this test.
  EXPECT_TRUE(run_until([] { return threads_named("kestrin-capture") == 0; }, 5s))
      << "the capture thread goes on sending to a page that is gone";
}

}  // namespace
}  // namespace kestrin::shell::testing
