// The program's own start, run as a person would: the real executable under the test's X
// display, watched and asked to close through the X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After the test headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "program_start.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin::testing::Started;
using kestrin::testing::wait_for;

// The client windows of a process, found through their _NET_WM_PID.
class Display {
 public:
  Display() : display_(XOpenDisplay(nullptr)) {
    // Windows of ended starts vanish while being looked at; Xlib would end the process.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~Display() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  // Every window of the process with that title: the toolkit also gives the title to its
  // hidden group leader, and may replace a window while it sets it up.
  std::vector<::Window> windows_of(pid_t pid, const std::string& title) {
    std::vector<::Window> found;
    find(DefaultRootWindow(display_), pid, title, found);
    return found;
  }

  bool is_viewable(::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    return attributes.map_state == IsViewable;
  }

  // What the window manager does when the user clicks the close button.
  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  void find(::Window window, pid_t pid, const std::string& title, std::vector<::Window>& found) {
    if (property_pid(window) == pid && window_name(window) == title) found.push_back(window);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) find(children[i], pid, title, found);
    if (children) XFree(children);
  }

  std::optional<long> property_pid(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display_, "_NET_WM_PID", False);
    if (XGetWindowProperty(display_, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &remaining, &data) != Success ||
        !data) {
      return std::nullopt;
    }
    std::optional<long> pid;
    if (items == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
  }

  std::string window_name(::Window window) {
    char* name = nullptr;
    if (!XFetchName(display_, window, &name) || !name) return "";
    std::string text = name;
    XFree(name);
    return text;
  }

  ::Display* display_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !display_)
      GTEST_SKIP() << "no X display (scripts/test starts one)";
    std::string pattern = (fs::temp_directory_path() / "kestrin-start-XXXXXX").string();
    home_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The main window of a start that is on screen now, if any.
  std::optional<::Window> shown_window(Started& started) {
    for (::Window window : display_.windows_of(started.pid(), "Kestrin")) {
      if (display_.is_viewable(window)) return window;
    }
    return std::nullopt;
  }
  // Whether the start has built its main window (shown or not).
  bool has_window(Started& started) {
    return !display_.windows_of(started.pid(), "Kestrin").empty();
  }
  bool wait_until_shown(Started& started) {
    return wait_for([&] { return shown_window(started).has_value(); });
  }

  Display display_;
  fs::path home_;
};

TEST_F(StartupTest, StartsOnTheLauncherPageAndShowsTheWindow) {
  Started started(KESTRIN_PROGRAM, {}, home_);
  EXPECT_TRUE(wait_until_shown(started)) << started.error_output();
  // No settings command ran, so no settings file was created.
  EXPECT_FALSE(fs::exists(home_ / "config/com.kestrin.desktop/desktop-settings.json"));
}

TEST_F(StartupTest, MinimizedAnywhereBuildsTheWindowHidden) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--minimized"}, {"kestrin://join/x", "--minimized", "more"}}) {
    Started started(KESTRIN_PROGRAM, args, home_);
    ASSERT_TRUE(wait_for([&] { return has_window(started); })) << started.error_output();
    std::this_thread::sleep_for(1500ms);  // time enough to have shown it, had it meant to
    EXPECT_FALSE(shown_window(started));
    EXPECT_FALSE(started.exit_code());
  }
  // Letter case or a value after it does not count.
  for (const char* near_miss : {"--Minimized", "--minimized=1"}) {
    Started started(KESTRIN_PROGRAM, {near_miss}, home_);
    EXPECT_TRUE(wait_until_shown(started)) << near_miss;
  }
}

TEST_F(StartupTest, ClosingHidesToTrayOrEndsTheProgram) {
  {
    Started started(KESTRIN_PROGRAM, {}, home_);  // closeToTray is on by default
    ASSERT_TRUE(wait_until_shown(started));
    display_.request_close(*shown_window(started));
    EXPECT_TRUE(wait_for([&] { return !shown_window(started); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(started.exit_code()) << "closing with closeToTray on must only hide";
    EXPECT_TRUE(has_window(started));
  }
  {
    Started started(KESTRIN_PROGRAM, {}, home_, R"({"closeToTray":false})");
    ASSERT_TRUE(wait_until_shown(started));
    display_.request_close(*shown_window(started));
    ASSERT_TRUE(wait_for([&] { return started.exit_code().has_value(); }));
    EXPECT_EQ(started.exit_code(), 0);
  }
}

TEST_F(StartupTest, SecondStartHandsOverAndShowsTheFirst) {
  Started first(KESTRIN_PROGRAM, {"--minimized"}, home_);
  ASSERT_TRUE(wait_for([&] { return has_window(first); })) << first.error_output();
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(shown_window(first));

  Started second(KESTRIN_PROGRAM, {"kestrin://join/AbC123"}, home_);
  ASSERT_TRUE(wait_for([&] { return second.exit_code().has_value(); })) << second.error_output();
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_FALSE(has_window(second));
  // The running instance took the link and showed its window.
  EXPECT_TRUE(wait_until_shown(first));
  EXPECT_FALSE(first.exit_code());
}

// A start's own socket to the running instance that sends the bytes given, then nothing.
class SilentClient {
 public:
  SilentClient(const fs::path& socket_path, std::string_view bytes)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 &&
                 connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  ~SilentClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(StartupTest, SecondStartHandsOverWhileOtherClientsStaySilent) {
  Started first(KESTRIN_PROGRAM, {"--minimized"}, home_);
  ASSERT_TRUE(wait_for([&] { return has_window(first); })) << first.error_output();
  const fs::path socket_path = home_ / "runtime/com.kestrin.desktop/instance.sock";
  ASSERT_TRUE(wait_for([&] { return fs::exists(socket_path); }));
  SilentClient silent(socket_path, "");
  SilentClient half_header(socket_path, std::string("\x10\0", 2));
  ASSERT_TRUE(silent.connected() && half_header.connected()) << std::strerror(errno);

  const auto started_at = std::chrono::steady_clock::now();
  Started second(KESTRIN_PROGRAM, {"kestrin://join/AbC123"}, home_);
  ASSERT_TRUE(wait_for([&] { return second.exit_code().has_value(); }))
      << "the second start kept running: " << second.error_output();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at)
          .count();
  std::printf("[figures] second start handed over beside two silent clients in %.0f ms\n", ms);
  RecordProperty("handover_ms", std::to_string(static_cast<int>(ms)));
  EXPECT_EQ(second.exit_code(), 0) << second.error_output();
  EXPECT_FALSE(has_window(second));
  EXPECT_TRUE(wait_until_shown(first));
  EXPECT_FALSE(first.exit_code());
}

TEST_F(StartupTest, SecondStartThatCannotReachTheLockHolderEndsWithTheReason) {
  // Another process holds the instance lock but never answers on the socket.
  const fs::path folder = home_ / "runtime/com.kestrin.desktop";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const int lock = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  Started second(KESTRIN_PROGRAM, {"kestrin://join/AbC123"}, home_);
  const bool ended = wait_for([&] { return second.exit_code().has_value(); });
  close(lock);
  ASSERT_TRUE(ended) << "ran beside the lock holder: " << second.error_output();
  EXPECT_NE(second.exit_code(), 0);
  EXPECT_NE(second.error_output().find("running instance"), std::string::npos)
      << second.error_output();
  EXPECT_FALSE(has_window(second));
}

TEST_F(StartupTest, FifosInPlaceOfTheUsersFilesDoNotHoldTheStart) {
  const fs::path config = home_ / "config";
  const fs::path own = config / "com.kestrin.desktop";
  fs::create_directories(own);
  fs::create_directories(config / "autostart");
  for (const fs::path& file :
       {own / "desktop-settings.json", own / ".window-state.json", config / "mimeapps.list",
        config / "autostart/com.kestrin.desktop.desktop"}) {
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << file;
  }
  Started started(KESTRIN_PROGRAM, {}, home_);
  EXPECT_TRUE(wait_until_shown(started)) << started.error_output();
}

TEST_F(StartupTest, AfterTheFirstStartTheDesktopKnowsTheProgram) {
  Started started(KESTRIN_PROGRAM, {}, home_);
  ASSERT_TRUE(wait_until_shown(started)) << started.error_output();
  const fs::path data = home_ / "data";
  EXPECT_TRUE(wait_for([&] {
    return fs::exists(data / "icons/hicolor/48x48/apps/com.kestrin.desktop.png") &&
           fs::exists(data / "icons/hicolor/256x256/apps/com.kestrin.desktop.png");
  }));
  const fs::path cache = data / "applications/mimeinfo.cache";
  EXPECT_TRUE(wait_for([&] { return fs::exists(cache); }));
  std::ifstream in(cache);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;"),
            std::string::npos)
      << text.str();
}

TEST_F(StartupTest, ContextThatCannotBeBuiltEndsWith101) {
  Started started(KESTRIN_GTK_PROBE, {"--context-fails"}, home_);
  ASSERT_TRUE(wait_for([&] { return started.exit_code().has_value(); }));
  EXPECT_EQ(started.exit_code(), 101);
  EXPECT_NE(started.error_output().find("failed to create the generated context"),
            std::string::npos)
      << started.error_output();
}

}  // namespace
