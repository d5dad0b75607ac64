#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// The popups page's answer once it has drawn a list: the tags it drew, in list order.
inline constexpr const char* kPaintedEvent = "toast-painted";
// How long a shown popups window waits for its page to draw before its cards show anyway. With
// software rendering the first card of a run took 1.0-1.6 s to draw, later ones 0.06-0.3 s.
inline constexpr std::chrono::milliseconds kPaintWait{2000};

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

// The window's shape for count cards on the monitor, from the window's top-left.
std::vector<shell::PhysicalRect> popups_shape(std::size_t count, const shell::Monitor& monitor);

// The tags of a "toast-painted" payload; none when it is no array of texts.
std::optional<std::vector<std::string>> painted_tags(std::string_view payload_json);

// Do not disturb from the notification server's answer and the desktop's own setting: either
// one that says quiet wins; no answer from both is no answer.
Result<bool> combine_do_not_disturb(const Result<bool>& server, const Result<bool>& desktop);

// The popup list's window side over the shell: the windows "main" and "toasts" are looked up
// by label at each call, the notification facility in the managed state.
//
// The engine draws nothing for a window that is not on screen, and a window shown before its
// page drew would show an empty frame (black where no compositing manager blends it). So a
// hidden popups window is shown with an empty shape, and gets the shape of its cards once its
// page answers that it drew the list, or after kPaintWait; while it is shown, the shape of the
// old list stays until the new one is drawn.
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

  // The shape waiting for the page to draw its list; main thread and layouts, under its lock,
  // never held across a window call.
  struct Reveal {
    std::mutex mutex;
    std::uint64_t generation = 0;
    bool waiting = false;
    std::vector<std::string> tags;
    std::vector<shell::PhysicalRect> shape;
  };
  // Gives the window the waiting shape if generation is still the one waiting.
  static void reveal(shell::App& app, Reveal& state, std::uint64_t generation);

  shell::App& app_;
  std::function<void()> show_main_;
  std::mutex mutex_;  // never held across a window call
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::shared_ptr<Reveal> reveal_ = std::make_shared<Reveal>();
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
