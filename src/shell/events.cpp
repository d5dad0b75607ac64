#include "shell/events.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "shell/command_args.h"

namespace kestrin::shell {

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventListeners::listen(std::string_view label, std::string_view event) {
  const std::uint64_t id = next_id_++;
  listeners_.emplace(std::make_tuple(std::string(label), std::string(event), id), true);
  return id;
}

bool EventListeners::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
  return listeners_.erase(std::make_tuple(std::string(label), std::string(event), id)) > 0;
}

std::vector<std::uint64_t> EventListeners::handlers(std::string_view label,
                                                    std::string_view event) const {
  std::vector<std::uint64_t> ids;
  for (auto it = listeners_.lower_bound(
           std::make_tuple(std::string(label), std::string(event), std::uint64_t{0}));
       it != listeners_.end() && std::get<0>(it->first) == label && std::get<1>(it->first) == event;
       ++it) {
    ids.push_back(std::get<2>(it->first));
  }
  return ids;
}

std::vector<std::string> EventListeners::windows_listening(std::string_view event) const {
  std::vector<std::string> labels;
  for (const auto& [key, unused] : listeners_) {
    const auto& label = std::get<0>(key);
    if (std::get<1>(key) == event && (labels.empty() || labels.back() != label)) {
      labels.push_back(label);
    }
  }
  return labels;
}

void EventListeners::forget_window(std::string_view label) {
  std::erase_if(listeners_, [&](const auto& entry) { return std::get<0>(entry.first) == label; });
}

void EventListeners::listen_native(std::string_view event, PageEventHandler handler) {
  native_.emplace(std::string(event), std::move(handler));
}

void EventListeners::page_emitted(const std::string& label, std::string_view event,
                                  std::string_view payload_json) const {
  const auto [first, last] = native_.equal_range(event);
  // A copy: a handler may add listeners.
  std::vector<PageEventHandler> handlers;
  for (auto it = first; it != last; ++it) handlers.push_back(it->second);
  for (const auto& handler : handlers) handler(label, payload_json);
}

void deliver_event(EventListeners& listeners, const EventDeliver& deliver, std::string_view event,
                   std::string_view payload_json) {
  for (const auto& label : listeners.windows_listening(event)) {
    deliver(label, event, payload_json, listeners.handlers(label, event));
  }
}

namespace {

Result<std::string> read_event_name(json::Value value) {
  auto name = json::read_string(value);
  if (!name) return name;
  if (!valid_event_name(*name)) {
    return make_error("event names may only hold letters, digits, `-`, `/`, `:` and `_`");
  }
  return name;
}

// The payload as JSON text; null when the page gave none.
std::string payload_text(const Invoke& call) {
  auto payload = call.arguments().find("payload");
  if (!payload) return "null";
  // Re-serialised from the parsed call, so only well-formed JSON reaches another page.
  nlohmann::json value = nlohmann::json::parse(std::string_view(call.args_text), nullptr, false);
  if (value.is_discarded() || !value.contains("payload")) return "null";
  return value["payload"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> read_target(json::Value value) {
  if (value.kind() == json::Kind::Object) {
    auto label = value.find("label");
    if (!label) return make_error("missing field `label`");
    return json::read_string(*label);
  }
  return json::read_string(value);
}

}  // namespace

bool handle_event_command(Invoke& call, EventListeners& listeners, const EventDeliver& deliver) {
  if (!call.command.starts_with(kEventCommandPrefix)) return false;
  const std::string_view name = std::string_view(call.command).substr(kEventCommandPrefix.size());
  const json::Value args = call.arguments();
  auto event = read_arg(args, "event", call.command, read_event_name);
  if (name == "listen") {
    if (!event) return call.reject(event.error()), true;
    const std::uint64_t id = listeners.listen(call.window_label, *event);
    call.resolve(std::to_string(id));
  } else if (name == "unlisten") {
    if (!event) return call.reject(event.error()), true;
    auto id =
        read_arg(args, "eventId", call.command, [](json::Value value) -> Result<std::uint64_t> {
          if (value.kind() != json::Kind::Unsigned) {
            return make_error("invalid type: " + value.describe() + ", expected u64");
          }
          return value.as_unsigned();
        });
    if (!id) return call.reject(id.error()), true;
    listeners.unlisten(call.window_label, *event, *id);
    call.resolve("null");
  } else if (name == "emit") {
    if (!event) return call.reject(event.error()), true;
    const std::string payload = payload_text(call);
    deliver_event(listeners, deliver, *event, payload);
    call.resolve("null");
    listeners.page_emitted(call.window_label, *event, payload);
  } else if (name == "emit_to") {
    auto target = read_arg(args, "target", call.command, read_target);
    if (!target) return call.reject(target.error()), true;
    if (!event) return call.reject(event.error()), true;
    const auto handlers = listeners.handlers(*target, *event);
    if (!handlers.empty()) deliver(*target, *event, payload_text(call), handlers);
    call.resolve("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrin::shell
