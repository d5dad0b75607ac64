// The program's own start, run as a person would: the real executable under the test's X
// display, watched and asked to close through the X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One start of a program with a home of its own, so settings and window state start empty.
class Started {
 public:
  Started(const std::string& program, std::vector<std::string> args, const fs::path& home,
          std::optional<std::string> settings_file = std::nullopt) {
    const fs::path config = home / "config";
    fs::create_directories(config / "com.kestrin.desktop");
    if (settings_file) {
      std::ofstream(config / "com.kestrin.desktop" / "desktop-settings.json") << *settings_file;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_CONFIG_HOME=", 0) && entry.rfind("XDG_DATA_HOME=", 0) &&
          entry.rfind("XDG_CACHE_HOME=", 0)) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    error_file_ = home / "stderr.txt";

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Started() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit code once the process ended, none while it runs.
  std::optional<int> exit_code() {
    if (!exit_code_ && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return exit_code_;
  }

  std::string error_output() const {
    std::ifstream in(error_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_code_;
  fs::path error_file_;
};

// The client windows of a process, found through their _NET_WM_PID.
class Display {
 public:
  Display() : display_(XOpenDisplay(nullptr)) {}
  ~Display() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  // The toolkit also names its hidden group-leader window after the program: the largest
  // window with that title and process id is the real one.
  std::optional<::Window> window_of(pid_t pid, const std::string& title) {
    std::vector<::Window> found;
    find(DefaultRootWindow(display_), pid, title, found);
    std::optional<::Window> largest;
    long largest_area = -1;
    for (::Window window : found) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, window, &attributes)) continue;
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > largest_area) {
        largest_area = area;
        largest = window;
      }
    }
    return largest;
  }

  int width(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) ? attributes.width : 0;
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
    if (XGetWindowProperty(display_, window, atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &remaining, &data) != Success ||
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
    if (!std::getenv("DISPLAY") || !display_) GTEST_SKIP() << "no X display (scripts/test starts one)";
    std::string pattern = (fs::temp_directory_path() / "kestrin-start-XXXXXX").string();
    home_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The main window of a start, once it exists.
  std::optional<::Window> main_window(Started& started) {
    std::optional<::Window> found;
    wait_for([&] {
      found = display_.window_of(started.pid(), "Kestrin");
      return found && display_.width(*found) > 100;
    });
    return found;
  }

  Display display_;
  fs::path home_;
};

TEST_F(StartupTest, StartsOnTheLauncherPageAndShowsTheWindow) {
  Started started(KESTRIN_PROGRAM, {}, home_);
  const auto window = main_window(started);
  ASSERT_TRUE(window) << started.error_output();
  EXPECT_TRUE(wait_for([&] { return display_.is_viewable(*window); }));
  // No settings command ran, so no settings file was created.
  EXPECT_FALSE(fs::exists(home_ / "config/com.kestrin.desktop/desktop-settings.json"));
}

TEST_F(StartupTest, MinimizedAnywhereBuildsTheWindowHidden) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--minimized"}, {"kestrin://join/x", "--minimized", "more"}}) {
    Started started(KESTRIN_PROGRAM, args, home_);
    const auto window = main_window(started);
    ASSERT_TRUE(window) << started.error_output();
    std::this_thread::sleep_for(1500ms);  // time enough to have shown it, had it meant to
    EXPECT_FALSE(display_.is_viewable(*window));
    EXPECT_FALSE(started.exit_code());
  }
  // Letter case or a value after it does not count.
  for (const char* near_miss : {"--Minimized", "--minimized=1"}) {
    Started started(KESTRIN_PROGRAM, {near_miss}, home_);
    const auto window = main_window(started);
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_for([&] { return display_.is_viewable(*window); })) << near_miss;
  }
}

TEST_F(StartupTest, ClosingHidesToTrayOrEndsTheProgram) {
  {
    Started started(KESTRIN_PROGRAM, {}, home_);  // closeToTray is on by default
    const auto window = main_window(started);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for([&] { return display_.is_viewable(*window); }));
    display_.request_close(*window);
    EXPECT_TRUE(wait_for([&] { return !display_.is_viewable(*window); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(started.exit_code()) << "closing with closeToTray on must only hide";
  }
  {
    Started started(KESTRIN_PROGRAM, {}, home_, R"({"closeToTray":false})");
    const auto window = main_window(started);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for([&] { return display_.is_viewable(*window); }));
    display_.request_close(*window);
    ASSERT_TRUE(wait_for([&] { return started.exit_code().has_value(); }));
    EXPECT_EQ(started.exit_code(), 0);
  }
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
