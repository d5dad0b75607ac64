// The push-to-talk keys end to end: key presses and button clicks injected with XTest reach
// the page of the hook probe (a program of its own) as kestrin-ptt and kestrin-key events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/input_hook.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_activate.h"

extern "C" char** environ;

namespace {

using namespace std::chrono_literals;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The hook probe, talked to through its standard input and output.
class Probe {
 public:
  explicit Probe(std::vector<std::string> environment_extra = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> environment = std::move(environment_extra);
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = KESTRIN_HOOK_PROBE;
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }

  ~Probe() {
    if (input_ >= 0) close(input_);  // the probe exits when its input ends
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (output_ >= 0) close(output_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line, or none when nothing came within timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poll_fd{output_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t count = read(output_, chunk, sizeof(chunk));
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // The next line's words, its trailing time taken off into arrived_ns.
  std::string event(long long* arrived_ns = nullptr, std::chrono::milliseconds timeout = 5s) {
    auto text = line(timeout);
    if (!text) return "(nothing)";
    const auto space = text->rfind(' ');
    if (arrived_ns && space != std::string::npos)
      *arrived_ns = std::atoll(text->c_str() + space + 1);
    return space == std::string::npos ? *text : text->substr(0, space);
  }

  std::string command(const std::string& line) {
    send(line);
    return this->line().value_or("(nothing)");
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class HookKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    int event_base, error_base, major, minor;
    ASSERT_TRUE(XTestQueryExtension(display_, &event_base, &error_base, &major, &minor));
    root_ = DefaultRootWindow(display_);
    other_ = XCreateSimpleWindow(display_, root_, 50, 50, 300, 200, 0, 0, 0x808080);
    XStoreName(display_, other_, "another program");
    XSelectInput(display_, other_, KeyPressMask);
    XMapWindow(display_, other_);
    XSync(display_, False);
  }

  void TearDown() override {
    if (!display_) return;
    XDestroyWindow(display_, other_);
    XCloseDisplay(display_);
  }

  bool activate(Window window) {
    return kestrin::shell::testing::activate_window(display_, window);
  }

  void key(const char* code, bool down) {
    XTestFakeKeyEvent(display_, kestrin::platform::native_key_for_code(code), down, CurrentTime);
    XFlush(display_);
  }
  // Whether the window in front got a press of code since the last call.
  bool other_got_key(const char* code) {
    XSync(display_, False);
    bool got = false;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, other_, KeyPress, &event)) {
      got = got || event.xkey.keycode == kestrin::platform::native_key_for_code(code);
    }
    return got;
  }
  void button(unsigned int number, bool down) {
    XTestFakeButtonEvent(display_, number, down, CurrentTime);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Window other_ = 0;
};

TEST_F(HookKeysTest, HooksDeliverPushToTalkAndTheSlotKeys) {
  Probe probe;
  const auto ready = probe.line();
  ASSERT_TRUE(ready && ready->starts_with("ready hook ")) << ready.value_or("(nothing)");
  const Window main_window = std::strtoul(ready->c_str() + 11, nullptr, 10);
  ASSERT_NE(main_window, 0u);
  EXPECT_EQ(probe.command("ptt 1 Backquote"), "applied ok");
  EXPECT_EQ(probe.command("keys KeyM KeyN"), "keys true");

  // Held in another program: one down (the repeated press is absorbed), one up.
  ASSERT_TRUE(activate(other_));
  key("Backquote", true);
  key("Backquote", true);
  key("Backquote", false);
  EXPECT_EQ(probe.event(), "ptt 1");
  EXPECT_EQ(probe.event(), "ptt 0");
  key("KeyM", true);
  key("KeyM", false);
  key("KeyN", true);
  key("KeyN", false);
  EXPECT_EQ(probe.event(), "key mute");
  EXPECT_EQ(probe.event(), "key deafen");
  EXPECT_EQ(probe.line(300ms), std::nullopt);

  // The delay from the injected press to the page's handler.
  std::vector<double> delays_ms;
  for (int i = 0; i < 200; ++i) {
    const long long injected = monotonic_ns();
    key("Backquote", true);
    long long arrived = 0;
    ASSERT_EQ(probe.event(&arrived), "ptt 1");
    delays_ms.push_back((arrived - injected) / 1e6);
    key("Backquote", false);
    ASSERT_EQ(probe.event(), "ptt 0");
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  const double p50 = delays_ms[delays_ms.size() / 2];
  const double p99 = delays_ms[delays_ms.size() * 99 / 100];
  std::printf("injected press to the kestrin-ptt handler: p50 %.2f ms, p99 %.2f ms (n=%zu)\n", p50,
              p99, delays_ms.size());
  EXPECT_LT(p99, 100.0) << "far beyond the 10 ms goal";

  // Over the main window the keys stay silent.
  ASSERT_TRUE(activate(main_window));
  key("Backquote", true);
  key("Backquote", false);
  key("KeyM", true);
  key("KeyM", false);
  EXPECT_EQ(probe.line(500ms), std::nullopt);

  // The side buttons act whichever window is in front.
  EXPECT_EQ(probe.command("ptt 1 Mouse4"), "applied ok");
  EXPECT_EQ(probe.command("keys - Mouse5"), "keys true");
  button(8, true);
  button(8, false);
  EXPECT_EQ(probe.event(), "ptt 1");
  EXPECT_EQ(probe.event(), "ptt 0");
  ASSERT_TRUE(activate(other_));
  button(8, true);
  button(8, false);
  button(9, true);
  button(9, false);
  button(2, true);  // the middle button is no key here
  button(2, false);
  EXPECT_EQ(probe.event(), "ptt 1");
  EXPECT_EQ(probe.event(), "ptt 0");
  EXPECT_EQ(probe.event(), "key deafen");
  EXPECT_EQ(probe.line(300ms), std::nullopt);
}

TEST_F(HookKeysTest, WithoutXInput2TheShortcutCarriesPushToTalk) {
  Probe probe({"LD_PRELOAD=" KESTRIN_NO_XINPUT2});
  const auto ready = probe.line();
  ASSERT_TRUE(ready && ready->starts_with("ready hotkey ")) << ready.value_or("(nothing)");
  EXPECT_EQ(probe.command("keys KeyM KeyN"), "keys false");
  EXPECT_EQ(probe.command("ptt 1 Mouse4"),
            "applied mouse buttons need the keyboard/mouse hook, which could not start");
  EXPECT_EQ(probe.command("ptt 1 Backquote"), "applied ok");

  ASSERT_TRUE(activate(other_));
  (void)other_got_key("KeyX");
  key("Backquote", true);
  key("Backquote", true);
  EXPECT_EQ(probe.event(), "ptt 1");
  // Holding the key leaves the rest of the keyboard to the program in front.
  key("KeyX", true);
  key("KeyX", false);
  usleep(100000);
  EXPECT_TRUE(other_got_key("KeyX"));
  key("Backquote", false);
  key("KeyM", true);
  key("KeyM", false);
  EXPECT_EQ(probe.event(), "ptt 0");
  EXPECT_EQ(probe.line(300ms), std::nullopt);

  // A key another program holds cannot be had; the one before is given back either way.
  XGrabKey(display_, kestrin::platform::native_key_for_code("KeyJ"), 0, root_, False, GrabModeAsync,
           GrabModeAsync);
  XSync(display_, False);
  EXPECT_EQ(probe.command("ptt 1 KeyJ"), "applied the shortcut KeyJ is taken by another program");
  key("Backquote", true);
  key("Backquote", false);
  EXPECT_EQ(probe.line(300ms), std::nullopt);
  XUngrabKey(display_, kestrin::platform::native_key_for_code("KeyJ"), 0, root_);
  XSync(display_, False);

  // With NumLock on, the lock variant of the grab still catches the key.
  EXPECT_EQ(probe.command("ptt 1 Shift+KeyV"), "applied ok");
  key("NumLock", true);
  key("NumLock", false);
  key("ShiftLeft", true);
  key("KeyV", true);
  key("ShiftLeft", false);  // the modifier may come up first
  key("KeyV", false);
  key("NumLock", true);
  key("NumLock", false);
  EXPECT_EQ(probe.event(), "ptt 1");
  EXPECT_EQ(probe.event(), "ptt 0");
}

}  // namespace
