#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "shell/app.h"
#include "shell/window.h"
#include "toast/layout.h"
#include "toast/popups.h"

// The popups window "toasts" and the popup list over the real shell.
namespace kestrin::toast {

inline constexpr const char* kPopupsLabel = "toasts";
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kPopupsEvent = "toast-list";

// The window's settings: hidden, undecorated, above the others, off the taskbar and pager,
// never focused, typed as a notification, see-through, showing the local page toast.html.
shell::WindowOptions popups_window_options();

// Builds the hidden popups window.
Result<void> create_popups_window(shell::App& app);

// Where the popups go: the main window's monitor while it is shown and not minimised, else
// the primary one (the one at the origin, or the first, when the display names none).
Result<shell::Monitor> popups_monitor(shell::App& app);

// The work area as the layout sees it, and the monitor's effective DPI (96 at scale 1).
WorkArea work_area_of(const shell::Monitor& monitor);
double dpi_of(const shell::Monitor& monitor);

// Do not disturb from the notification server's answer and the desktop's own setting: either
// one that says quiet wins; no answer from both is no answer.
Result<bool> combine_do_not_disturb(const Result<bool>& server, const Result<bool>& desktop);

// The popup list's window side over the shell: the windows "main" and "toasts" are looked up
// by label at each call, the notification facility in the managed state.
class ShellWindowSide final : public WindowSide {
 public:
  // show_main: shows, un-minimises and focuses the main window.
  ShellWindowSide(shell::App& app, std::function<void()> show_main);
  ~ShellWindowSide() override;

  bool main_exists() override;
  Result<bool> main_visible() override;
  Result<bool> main_minimized() override;
  Result<bool> main_focused() override;
  Result<bool> do_not_disturb() override;
  bool popups_window_exists() override;
  Result<void> layout(const std::vector<Item>& items) override;
  void show_native(const std::string& title, const std::string& body) override;
  void show_main_window() override;
  void eval_in_main(const std::string& script) override;
  void start_thread(std::function<void()> body) override;

  // Waits a tick unless stopping; false once stop() was called.
  bool sleep(std::chrono::milliseconds time);
  // Wakes the expiry threads so that they end; no layout is made after it.
  void stop();
  // stop(), then joins the expiry threads. A thread inside a window call waits for the main
  // loop, so call it with the loop still turning or stopped, never blocked on the main thread
  // of a running loop.
  void shutdown();
  // No expiry thread is running.
  bool idle();

 private:
  struct Worker {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Result<bool> ask_main(Result<bool> (shell::Window::*query)());

  shell::App& app_;
  std::function<void()> show_main_;
  std::mutex mutex_;  // never held across a window call
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
};

// The process's popups: the list and its window side, kept in the managed state.
class PopupsService {
 public:
  PopupsService(shell::App& app, std::function<void()> show_main);
  // Stops and joins the expiry threads.
  ~PopupsService();

  Popups& popups() { return popups_; }
  ShellWindowSide& windows() { return windows_; }

 private:
  ShellWindowSide windows_;
  Popups popups_;
};

// The service in app's managed state, registered with show_main on first use.
PopupsService& popups_service(shell::App& app, std::function<void()> show_main);

}  // namespace kestrin::toast
