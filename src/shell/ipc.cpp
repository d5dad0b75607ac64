#include "shell/ipc.h"

#include <algorithm>
#include <cstring>

#include "base/url.h"
#include "shell/command_args.h"
#include "shell/local_origin.h"
#include "shell/page_scripts.h"

namespace kestrin::shell {

Responder::~Responder() {
  if (!answered_) answer(false, "the command ended without an answer");
}

bool Responder::resolve(std::string json) { return answer(true, std::move(json)); }

bool Responder::reject(std::string text) { return answer(false, std::move(text)); }

bool Responder::answer(bool ok, std::string payload) {
  if (answered_.exchange(true)) return false;
  if (deliver_) deliver_(ok, std::move(payload));
  deliver_ = nullptr;
  return true;
}

Result<std::shared_ptr<PageChannel>> Invoke::channel(std::string_view key) const {
  return read_arg(
      arguments(), key, command, [&](json::Value value) -> Result<std::shared_ptr<PageChannel>> {
        auto id = value.kind() == json::Kind::Object ? value.find(kChannelArgKey)
                                                     : std::optional<json::Value>();
        if (!id || id->kind() != json::Kind::Unsigned || id->as_unsigned() == 0 ||
            id->as_unsigned() > UINT32_MAX) {
          return make_error("invalid type: " + value.describe() + ", expected a page channel");
        }
        auto channel = channels ? channels(id->as_unsigned()) : nullptr;
        if (!channel) return make_error("the page channel is gone");
        return channel;
      });
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Result<Invoke> make_invoke(std::string command, std::string args_text, std::string window_label,
                           std::shared_ptr<Responder> responder, ChannelOpener channels) {
  auto parsed = json::Document::parse(args_text);
  if (!parsed)
    return make_error("the arguments of `" + command + "` are not JSON: " + parsed.error());
  if (parsed->root().kind() != json::Kind::Object) {
    return make_error("the arguments of `" + command + "` are not an object");
  }
  Invoke call;
  call.command = std::move(command);
  call.args_text = std::move(args_text);
  call.args = std::make_shared<const json::Document>(std::move(*parsed));
  call.window_label = std::move(window_label);
  call.responder = std::move(responder);
  call.channels = std::move(channels);
  return call;
}

std::optional<context::CallOrigin> frame_call_origin(std::string_view frame_origin) {
  // An origin serialises as scheme://host[:port]; the page's path does not matter to the
  // grants, whose patterns take any path. Opaque origins ("null") never parse.
  if (frame_origin.empty() || frame_origin == "null") return std::nullopt;
  auto page = url::parse(std::string(frame_origin) + "/");
  if (!page) return std::nullopt;
  return call_origin(*page);
}

Result<void> admit_call(const context::AccessTable& access, std::string_view key,
                        std::string_view window_label,
                        const std::optional<context::CallOrigin>& origin) {
  if (!origin || !access.resolve(key, window_label, "", *origin)) {
    return make_error(context::refusal_text(key));
  }
  return {};
}

void dispatch_call(const InvokeHandler& handler, Invoke call) {
  if (handler && handler(call)) return;
  call.reject(command_not_found_text(call.command));
}

Result<std::vector<ChannelMessage>> read_batch(std::span<const std::uint8_t> batch) {
  std::vector<ChannelMessage> messages;
  const bool whole = for_each_batch_message(
      batch, [&](std::uint32_t channel, std::span<const std::uint8_t> bytes) {
        messages.push_back({channel, {bytes.begin(), bytes.end()}});
      });
  if (!whole) return make_error("page channel batch: truncated");
  return messages;
}

Result<void> FrameQueue::send(std::uint32_t channel, std::span<const std::uint8_t> message) {
  if (message.size() > UINT32_MAX) return make_error("page channel: the message is too large");
  const std::size_t size = 8 + message.size();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return make_error("page channel: the page is gone");
    if (queued_bytes_ + size > kMaxQueuedBytes) {
      return make_error("page channel: the page is not reading its messages");
    }
    if (batches_.empty() || batches_.back().size() + size > kBatchBytes) {
      batches_.emplace_back().reserve(
          std::max(size, std::min<std::size_t>(kBatchBytes, 64u << 10)));
    }
    append_batch(batches_.back(), channel, message);
    queued_bytes_ += size;
    wake = !woken_;
    woken_ = true;
  }
  if (wake && wake_) wake_();
  return {};
}

std::vector<std::uint8_t> FrameQueue::take_batch() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> batch;
  if (!batches_.empty()) {
    batch = std::move(batches_.front());
    batches_.pop_front();
    queued_bytes_ -= batch.size();
  }
  woken_ = !batches_.empty();
  return batch;
}

void FrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  batches_.clear();
  queued_bytes_ = 0;
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string ipc_relay_script(std::string_view post_function) {
  return page_scripts::fill_marker(page_scripts::relay(), "__KESTRIN_POST__", post_function);
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handler_ids) {
  std::string detail = "{event:";
  json::append_string(detail, event);
  detail += ",payload:";
  json::append_string(detail, payload_json);
  detail += ",ids:[";
  for (std::size_t i = 0; i < handler_ids.size(); ++i) {
    if (i) detail += ',';
    detail += std::to_string(handler_ids[i]);
  }
  detail += "]}";
  return page_scripts::fill_marker(page_scripts::event_delivery(), "__KESTRIN_EVENT__", detail);
}

}  // namespace kestrin::shell
