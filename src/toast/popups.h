#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "toast/item.h"

namespace kestrin::toast {

using Clock = std::chrono::steady_clock;

enum class PushAnswer { Shown, Front, Dnd, Native };

// "shown", "front", "dnd" or "native".
std::string_view answer_text(PushAnswer answer);

// How long a popup stays: 7 s for 0, else the request clamped to 3..30 s.
std::chrono::seconds toast_lifetime(std::uint32_t ttl);

// Everything the popup list needs from windows and the desktop, so that the list logic
// runs the same over the real windows and over a test double.
class WindowSide {
 public:
  virtual ~WindowSide() = default;
  virtual bool main_exists() = 0;
  virtual Result<bool> main_visible() = 0;
  virtual Result<bool> main_minimized() = 0;
  virtual Result<bool> main_focused() = 0;
  // True when the desktop asks not to be disturbed; an error means no answer.
  virtual Result<bool> do_not_disturb() = 0;
  virtual bool popups_window_exists() = 0;
  // Places the popups window for `items` (hides it when empty).
  virtual Result<void> layout(const std::vector<Item>& items) = 0;
  virtual void show_native(const std::string& title, const std::string& body) = 0;
  virtual void show_main_window() = 0;
  virtual void eval_in_main(const std::string& script) = 0;
  // Runs `body` on a new detached thread; a thread that cannot start is fatal.
  virtual void start_thread(std::function<void()> body) = 0;
};

// The process's popup list: at most three, newest first, one per tag.
class Popups {
 public:
  static constexpr std::size_t max_popups = 3;
  static constexpr std::chrono::milliseconds tick{400};
  static constexpr std::chrono::seconds hover_grace{3};

  using NowFunction = std::function<Clock::time_point()>;
  // Answers false when the program is stopping: the expiry thread then ends at once.
  using SleepFunction = std::function<bool(std::chrono::milliseconds)>;

  Popups(WindowSide& windows, NowFunction now, SleepFunction sleep);

  PushAnswer push(Item item);
  std::vector<Item> snapshot();
  void click(const std::string& tag);
  void close(const std::string& tag);
  void hover(bool on);
  // Set once by start-up when the popups window could not be built.
  void set_failed();

  // One pass of the expiry loop after its sleep; answers false when the thread should end.
  bool expiry_tick();
  // The expiry thread's body: sleeps a tick, then expiry_tick, until either answers false.
  void expiry_loop();

 private:
  struct Toast {
    Item item;
    Clock::time_point deadline;
  };
  struct State {
    std::vector<Toast> list;
    bool hovered = false;
    bool expiry_running = false;
    bool failed = false;
  };

  bool main_is_front();
  PushAnswer native(const Item& item);
  void remove(const std::string& tag);
  void relayout();

  WindowSide& windows_;
  NowFunction now_;
  SleepFunction sleep_;
  Guarded<State> state_;
};

// The script that tells the main page a popup was clicked.
std::string popup_click_script(const std::string& tag);

}  // namespace kestrin::toast
