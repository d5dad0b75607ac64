/*
 * Keeps the list of open popups and decides whether a pushed item becomes a card, a system
 * notification or nothing. push changes the list, has the window side lay it out and then sees to
 * it that an expiry thread runs; that thread calls expiry_tick after each sleep to drop cards past
 * their deadline. The state sits behind one lock, which is let go before any call to the window
 * side, so layouts work on copies of the items.
 */
#include "toast/popups.h"
#include "base/log.h"

#include <algorithm>
#include <utility>

namespace kestrin::toast {

std::string_view answer_text(PushAnswer answer) {
  switch (answer) {
    case PushAnswer::Shown:
      return "shown";
    case PushAnswer::Front:
      return "front";
    case PushAnswer::Dnd:
      return "dnd";
    case PushAnswer::Native:
      return "native";
  }
  return "native";
}

std::chrono::seconds toast_lifetime(std::uint32_t ttl) {
  if (ttl == 0) return std::chrono::seconds{7};
  return std::chrono::seconds{std::clamp<std::uint32_t>(ttl, 3, 30)};
}

std::string popup_click_script(const std::string& tag) {
  std::string script = "window.dispatchEvent(new CustomEvent('kestrin-popup-click',{detail:{tag:";
  json::append_string(script, tag);
  script += "}}))";
  return script;
}

Popups::Popups(WindowSide& windows, NowFunction now, SleepFunction sleep)
    : windows_(windows), now_(std::move(now)), sleep_(std::move(sleep)) {}

// A failed visible or focused query counts as not in front, so the push goes on towards a popup
// instead of being dropped.
bool Popups::main_is_front() {
  if (!windows_.main_exists()) return false;
  auto visible = windows_.main_visible();
  if (!visible || !*visible) return false;
  auto minimized = windows_.main_minimized();
  if (minimized && *minimized) return false;  // an error counts as not minimised
  auto focused = windows_.main_focused();
  return focused && *focused;
}

PushAnswer Popups::native(const Item& item) {
  windows_.show_native(item.title, item.body);
  return PushAnswer::Native;
}

PushAnswer Popups::push(Item item) {
  if (main_is_front()) return PushAnswer::Front;
  auto quiet = windows_.do_not_disturb();
  if (quiet && *quiet) return PushAnswer::Dnd;  // no answer: the push goes on

  bool failed = state_.lock()->failed;
  if (failed || !windows_.popups_window_exists()) return native(item);

  std::vector<Item> items;
  {
    auto state = state_.lock();
    // An entry with the same tag goes first, so a repeat moves to the front with a fresh deadline:
    // with C, B, A listed, pushing A gives A, C, B. Pushing D instead gives D, C, B, and the last
    // entry falls off.
    std::erase_if(state->list, [&](const Toast& toast) { return toast.item.tag == item.tag; });
    Clock::time_point deadline = now_() + toast_lifetime(item.ttl);
    state->list.insert(state->list.begin(), Toast{item, deadline});
    if (state->list.size() > max_popups) state->list.resize(max_popups);
    for (const Toast& toast : state->list) items.push_back(toast.item);
  }

  if (!windows_.layout(items)) {
    state_.lock()->list.clear();
    return native(item);
  }

  // Reading and setting the flag under one lock lets only one of two simultaneous pushes start a
  // thread.
  bool was_running = std::exchange(state_.lock()->expiry_running, true);
  if (!was_running) windows_.start_thread([this] { expiry_loop(); });
  return PushAnswer::Shown;
}

std::vector<Item> Popups::snapshot() {
  auto state = state_.lock();
  std::vector<Item> items;
  items.reserve(state->list.size());
  for (const Toast& toast : state->list) items.push_back(toast.item);
  return items;
}

void Popups::relayout() { ignore_failure(windows_.layout(snapshot())); }

void Popups::remove(const std::string& tag) {
  {
    auto state = state_.lock();
    std::erase_if(state->list, [&](const Toast& toast) { return toast.item.tag == tag; });
    // The window hides with the last card and its page hears no leave: nothing is hovered.
    if (state->list.empty()) state->hovered = false;
  }
  // Runs after the block has released the lock, since snapshot takes it again.
  relayout();  // even when nothing was listed
}

void Popups::click(const std::string& tag) {
  remove(tag);
  windows_.show_main_window();
  if (windows_.main_exists()) windows_.eval_in_main(popup_click_script(tag));
}

void Popups::close(const std::string& tag) { remove(tag); }

void Popups::hover(bool on) { state_.lock()->hovered = on; }

void Popups::set_failed() { state_.lock()->failed = true; }

bool Popups::expiry_tick() {
  bool removed = false;
  {
    auto state = state_.lock();
    Clock::time_point now = now_();
    if (state->hovered) {
      // While hovered, a card due in 1 s is put off to 3 s from now, and one due in 5 s keeps its
      // deadline.
      for (Toast& toast : state->list) toast.deadline = std::max(toast.deadline, now + hover_grace);
      // Hovered with nothing listed falls through, so that the thread can still end.
      if (!state->list.empty()) return true;
    } else {
      removed =
          std::erase_if(state->list, [&](const Toast& toast) { return toast.deadline <= now; }) > 0;
    }
  }
  if (removed) relayout();
  {
    auto state = state_.lock();
    if (!state->list.empty()) return true;
    state->expiry_running = false;
  }
  // A push may have come between the look above and the clearing: keep going for it.
  auto state = state_.lock();
  if (state->list.empty()) return false;
  state->expiry_running = true;
  return true;
}

void Popups::expiry_loop() {
  while (sleep_(tick) && expiry_tick()) {
  }
}

}  // namespace kestrin::toast
