#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "shell/ipc.h"

// Shell events: named messages with a JSON payload for the listeners a page registered with
// event.listen. The program emits them to a window by label; the pages that hold the event
// grants emit them too.
namespace kestrin::shell {

// Called on the main thread for an event a page emitted: the page's window label and the
// payload's JSON text.
using PageEventHandler =
    std::function<void(const std::string& label, std::string_view payload_json)>;

// In the managed state once the page IPC feature started. Callable from any thread.
class Events {
 public:
  virtual ~Events() = default;
  // To the listeners of event in the window labelled label; done when it has none.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               std::string payload_json) = 0;
  // To the listeners of event in every window.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // Hears every `event` that a page emits to all (event.emit), for the life of the shell.
  virtual Result<void> listen_to_pages(std::string_view event, PageEventHandler handler) = 0;
};

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

// Who listens to what: window label and event name to the page's handler ids. Main thread.
class EventListeners {
 public:
  std::uint64_t listen(std::string_view label, std::string_view event);
  // False when no such listener was registered.
  bool unlisten(std::string_view label, std::string_view event, std::uint64_t id);
  std::vector<std::uint64_t> handlers(std::string_view label, std::string_view event) const;
  std::vector<std::string> windows_listening(std::string_view event) const;
  // The window's page went away: its listeners with it.
  void forget_window(std::string_view label);

  // The program's own listeners of events that pages emit to all.
  void listen_native(std::string_view event, PageEventHandler handler);
  void page_emitted(const std::string& label, std::string_view event,
                    std::string_view payload_json) const;

 private:
  std::multimap<std::string, PageEventHandler, std::less<>> native_;
  std::uint64_t next_id_ = 1;
  std::map<std::tuple<std::string, std::string, std::uint64_t>, bool> listeners_;
};

// Hands an event to the listed handlers of one window's page.
using EventDeliver =
    std::function<void(const std::string& label, std::string_view event,
                       std::string_view payload_json, const std::vector<std::uint64_t>& handlers)>;

inline constexpr std::string_view kEventCommandPrefix = "plugin:event|";

// "plugin:event|listen" {event, handler} answers the listener id, "unlisten" {event, eventId},
// "emit" {event, payload}, "emit_to" {target, event, payload} (target: a window label, or an
// object with `label`). False for any other command.
bool handle_event_command(Invoke& call, EventListeners& listeners, const EventDeliver& deliver);

// Delivers to every window listening.
void deliver_event(EventListeners& listeners, const EventDeliver& deliver, std::string_view event,
                   std::string_view payload_json);

}  // namespace kestrin::shell
