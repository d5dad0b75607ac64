/*
 * Puts the popup list on screen through the shell: it picks a monitor, sizes and places the
 * window, and runs the expiry threads. A layout records the tags and shape it waits for, sends the
 * list to the page and shows the window; reveal then applies the shape, called either by the
 * page's painted answer or by a timer. Each layout raises a generation number, so an answer or
 * timer left over from an older one does nothing. Two locks guard the state, one for the stop flag
 * and the workers, one for the waiting shape, and both are released before window calls and joins.
 */
#include "toast/popups_window.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/notification_state.h"
#include "shell/events.h"
#include "shell/notifications.h"

namespace kestrin::toast {

shell::WindowOptions popups_window_options() {
  shell::WindowOptions options;
  options.label = kPopupsLabel;
  options.title = "Kestrin notification";
  options.inner_size = {360, 108};  // one popup at 100 %
  options.visible = false;
  options.dark_theme = true;
  options.resizable = false;
  options.closable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.focusable = false;
  options.notification = true;
  options.transparent = true;
  options.url = "toast.html";
  return options;
}

Result<void> create_popups_window(shell::App& app) {
  auto created = app.create_window(popups_window_options());
  if (!created) return std::move(created).take_error();
  return {};
}

namespace {

// Right and bottom edges are outside: an area at 0 with width 1920 holds x = 1919 but not 1920, so
// adjoining monitors do not both claim a point. The sums are 64-bit because position plus size can
// pass the 32-bit range.
bool contains(const shell::PhysicalRect& area, std::int64_t x, std::int64_t y) {
  return x >= area.position.x && y >= area.position.y &&
         x < std::int64_t{area.position.x} + area.size.width &&
         y < std::int64_t{area.position.y} + area.size.height;
}

// A failed query for the primary monitor is not reported; it leads to the search through the list.
// Only a failed or empty list is an error.
Result<shell::Monitor> primary_monitor(shell::App& app) {
  auto primary = app.primary_monitor();
  if (primary && *primary) return std::move(**primary);
  auto all = app.monitors();
  if (!all) return std::move(all).take_error();
  if (all->empty()) return make_error("popups monitor: the display has no monitor");
  for (shell::Monitor& monitor : *all) {
    if (contains(monitor.area, 0, 0)) return std::move(monitor);
  }
  return std::move(all->front());
}

}  // namespace

Result<shell::Monitor> popups_monitor(shell::App& app) {
  if (auto main = app.window(kMainLabel)) {
    auto visible = main->is_visible();
    auto minimized = main->is_minimized();
    // Both queries must succeed here. Unlike in Popups::main_is_front, a failed minimised query
    // does not count as not minimised but sends the popups to the primary monitor.
    if (visible && *visible && minimized && !*minimized) {
      auto monitor = main->current_monitor();
      if (monitor && *monitor) return std::move(**monitor);
    }
  }
  return primary_monitor(app);
}

// Turns position and size into edges: position (0, 40) with size 1920 x 1040 gives right 1920 and
// bottom 1080. Sums outside the 32-bit range are clamped to its limits instead of wrapping.
WorkArea work_area_of(const shell::Monitor& monitor) {
  const shell::PhysicalRect& work = monitor.work_area;
  auto edge = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  return {work.position.x, work.position.y, edge(std::int64_t{work.position.x} + work.size.width),
          edge(std::int64_t{work.position.y} + work.size.height)};
}

double dpi_of(const shell::Monitor& monitor) {
  // A scale the display cannot tell counts as 100 %.
  return monitor.scale_factor > 0 ? 96.0 * monitor.scale_factor : 96.0;
}

std::vector<shell::PhysicalRect> popups_shape(std::size_t count, const shell::Monitor& monitor) {
  std::vector<shell::PhysicalRect> shape;
  for (const Rect& rect : card_shape(count, dpi_of(monitor))) {
    // Negative sizes become 0 before the cast, as -1 would turn into 4294967295.
    shape.push_back({{rect.x, rect.y},
                     {static_cast<std::uint32_t>(std::max(0, rect.width)),
                      static_cast<std::uint32_t>(std::max(0, rect.height))}});
  }
  return shape;
}

// One element that is not a string rejects the whole payload, while an empty array gives an empty
// list, not none. The tags are copied because the parsed document ends with this function.
std::optional<std::vector<std::string>> painted_tags(std::string_view payload_json) {
  auto document = json::Document::parse(payload_json);
  if (!document || document->root().kind() != json::Kind::Array) return std::nullopt;
  std::vector<std::string> tags;
  for (const json::Value& tag : document->root().elements()) {
    if (tag.kind() != json::Kind::String) return std::nullopt;
    tags.emplace_back(tag.as_string());
  }
  return tags;
}

ShellWindowSide::ShellWindowSide(shell::App& app, std::function<void()> show_main)
    : app_(app), show_main_(std::move(show_main)) {
  auto* events = app_.managed().try_state<shell::Events>();
  // Without the events facility there is no painted answer, and the cards appear only through the
  // timer that layout posts.
  if (!events) return;
  // The listener holds the state weakly, so a call after this object is gone finds nothing and
  // returns.
  std::weak_ptr<Reveal> weak = reveal_;
  shell::App* shell = &app_;
  ignore_failure(events->listen_to_pages(
      kPaintedEvent, [weak, shell](const std::string& label, std::string_view payload) {
        if (label != kPopupsLabel) return;
        auto state = weak.lock();
        auto tags = painted_tags(payload);
        if (!state || !tags) return;
        std::uint64_t generation = 0;
        {
          std::lock_guard lock(state->mutex);
          // An answer for an older list is passed over: if the page reports [a] while [b, a] is
          // awaited, the wait goes on. The generation is noted because the lock is released before
          // reveal, which checks it again.
          if (!state->waiting || state->tags != *tags) return;
          generation = state->generation;
        }
        reveal(*shell, *state, generation);
      }));
}

void ShellWindowSide::reveal(shell::App& app, Reveal& state, std::uint64_t generation) {
  // Main thread only, as the layouts' own shape changes are: they cannot come in between.
  std::vector<shell::PhysicalRect> shape;
  {
    std::lock_guard lock(state.mutex);
    if (!state.waiting || state.generation != generation) return;
    // The painted answer and the timer may both arrive for one layout; the first clears the flag
    // and the second returns above.
    state.waiting = false;
    shape = std::move(state.shape);
  }
  auto popups = app.window(kPopupsLabel);
  if (popups) ignore_failure(popups->set_shape(std::move(shape)));
}

ShellWindowSide::~ShellWindowSide() { shutdown(); }

void ShellWindowSide::shutdown() {
  stop();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are taken out under the lock but joined without it, since a thread that is
    // ending may still need the mutex in sleep or layout. A second shutdown finds the list empty
    // and joins nothing.
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

bool ShellWindowSide::main_exists() { return app_.window(kMainLabel) != nullptr; }

Result<bool> ShellWindowSide::ask_main(Result<bool> (shell::Window::*query)()) {
  auto main = app_.window(kMainLabel);
  if (!main) return make_error("the main window is gone");
  return ((*main).*query)();
}

Result<bool> ShellWindowSide::main_visible() { return ask_main(&shell::Window::is_visible); }
Result<bool> ShellWindowSide::main_minimized() { return ask_main(&shell::Window::is_minimized); }
Result<bool> ShellWindowSide::main_focused() { return ask_main(&shell::Window::is_focused); }

// One answer is enough: a failed server query with a desktop answer of false gives false. The last
// line is reached only when both failed, so both errors exist to be joined.
Result<bool> combine_do_not_disturb(const Result<bool>& server, const Result<bool>& desktop) {
  if ((server && *server) || (desktop && *desktop)) return true;
  if (server || desktop) return false;
  return make_error(server.error() + "; " + desktop.error());
}

Result<bool> ShellWindowSide::do_not_disturb() {
  auto* notifications = app_.managed().try_state<shell::Notifications>();
  // A missing facility counts as an error, not as false, so the desktop's setting alone decides.
  Result<bool> server = notifications
                            ? notifications->do_not_disturb()
                            : Result<bool>(make_error("do not disturb: no notification facility"));
  return combine_do_not_disturb(server, platform::desktop_do_not_disturb());
}

bool ShellWindowSide::popups_window_exists() { return app_.window(kPopupsLabel) != nullptr; }

Result<void> ShellWindowSide::layout(const std::vector<Item>& items) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return make_error("popups: the program is stopping");
  }
  auto popups = app_.window(kPopupsLabel);
  if (!popups) return make_error("popups: no window \"toasts\"");
  // Raising the generation makes a timer already posted for an earlier layout miss its match.
  auto stop_waiting = [this] {
    std::lock_guard lock(reveal_->mutex);
    ++reveal_->generation;
    reveal_->waiting = false;
  };
  if (items.empty()) {
    stop_waiting();
    // The page keeps its last list while hidden.
    ignore_failure(popups->hide());
    return {};
  }
  auto monitor = popups_monitor(app_);
  if (!monitor) return std::move(monitor).take_error();
  const Placement place = place_popups(items.size(), work_area_of(*monitor), dpi_of(*monitor));
  if (place.width <= 0 || place.height <= 0) return make_error("popups: no room on the monitor");
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(reveal_->mutex);
    // Tags and shape are stored before the list is sent, so that even an immediate answer from the
    // page finds what to compare with.
    generation = ++reveal_->generation;
    reveal_->waiting = true;
    reveal_->tags.clear();
    for (const Item& item : items) reveal_->tags.push_back(item.tag);
    reveal_->shape = popups_shape(items.size(), *monitor);
  }
  // The page has the new list before the window moves or shows.
  if (auto* events = app_.managed().try_state<shell::Events>()) {
    ignore_failure(events->emit_to(kPopupsLabel, kPopupsEvent, items_json(items)));
  }
  auto shown = [&]() -> Result<void> {
    auto visible = popups->is_visible();
    // A failed visibility query is treated as hidden, so the window gets the empty shape before it
    // is shown.
    if (!visible || !*visible) {
      if (auto hidden = popups->set_shape(std::vector<shell::PhysicalRect>{}); !hidden)
        return hidden;
    }
    const shell::PhysicalSize size{static_cast<std::uint32_t>(place.width),
                                   static_cast<std::uint32_t>(place.height)};
    if (auto sized = popups->set_inner_size(size); !sized) return sized;
    if (auto moved = popups->set_outer_position({place.x, place.y}); !moved) return moved;
    return popups->show();
  }();
  if (!shown) {
    stop_waiting();
    return shown;
  }
  std::weak_ptr<Reveal> weak = reveal_;
  shell::App* shell = &app_;
  // Covers a page that never answers. If layout 5 posts this and layout 6 follows one second
  // later, the timer of 5 finds generation 6 and leaves the shape alone.
  ignore_failure(app_.post(
      [weak, shell, generation] {
        if (auto state = weak.lock()) reveal(*shell, *state, generation);
      },
      kPaintWait));
  return {};
}

void ShellWindowSide::show_native(const std::string& title, const std::string& body) {
  auto* notifications = app_.managed().try_state<shell::Notifications>();
  if (notifications) ignore_failure(notifications->builder().title(title).body(body).show());
}

void ShellWindowSide::show_main_window() {
  if (show_main_) show_main_();
}

void ShellWindowSide::eval_in_main(const std::string& script) {
  if (auto main = app_.window(kMainLabel)) ignore_failure(main->webview().evaluate_script(script));
}

void ShellWindowSide::start_thread(std::function<void()> body) {
  // Shared by the thread and its Worker entry. It is set after body returns, so joining a worker
  // marked done waits only for the thread's last steps.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = Thread::start({"", 0}, [body = std::move(body), done] {
    body();
    done->store(true);
  });
  if (!started) fatal("failed to spawn thread: " + started.error());
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    // Threads that ended are joined here, so that handles do not pile up over a long run.
    auto ended = std::partition(workers_.begin(), workers_.end(),
                                [](const Worker& worker) { return !worker.done->load(); });
    std::move(ended, workers_.end(), std::back_inserter(finished));
    workers_.erase(ended, workers_.end());
    workers_.push_back({std::move(*started), std::move(done)});
  }
  // Joined outside the lock, so other threads can sleep or lay out meanwhile.
  for (Worker& worker : finished) worker.thread.join();
}

bool ShellWindowSide::sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // wait_for gives the predicate's value: false when the time ran out, which answers true here,
  // and true once stopping, even if stop came before the wait began. A spurious wake goes back to
  // waiting.
  return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

void ShellWindowSide::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread between checking the flag and starting to wait cannot miss
    // the notification.
    stopping_ = true;
  }
  wake_.notify_all();
}

// True also when no thread was ever started; ended threads not yet joined count as idle.
bool ShellWindowSide::idle() {
  std::lock_guard lock(mutex_);
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& worker) { return worker.done->load(); });
}

PopupsService::PopupsService(shell::App& app, std::function<void()> show_main)
    : windows_(app, std::move(show_main)),
      popups_(
          windows_, [] { return Clock::now(); },
          [this](std::chrono::milliseconds time) { return windows_.sleep(time); }) {}

// Members are destroyed in reverse order, popups_ first, and the expiry threads run on popups_, so
// they must be joined before that.
PopupsService::~PopupsService() { windows_.shutdown(); }

PopupsService& popups_service(shell::App& app, std::function<void()> show_main) {
  auto& managed = app.managed();
  // Once the service exists, the show_main passed in is dropped and the first one stays in use.
  if (auto* service = managed.try_state<PopupsService>()) return *service;
  managed.manage(std::make_unique<PopupsService>(app, std::move(show_main)));
  return managed.state<PopupsService>();
}

}  // namespace kestrin::toast
