#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/grants.h"
#include "shell/app.h"
#include "shell/channel_batch.h"
#include "shell/page_channel.h"

// Page IPC: the page API object `window.__KESTRIN_SHELL__` (core.invoke, core.Channel, event),
// the grants check of each call and the answer that goes back to the page.
namespace kestrin::shell {

// The page's promise of one call. Answered at most once from any thread; a responder dropped
// unanswered rejects the call, so that every call gets exactly one answer.
class Responder {
 public:
  // ok: payload is JSON text for the promise to resolve with; else the rejection text.
  using Deliver = std::function<void(bool ok, std::string payload)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // False when the call was answered already.
  bool resolve(std::string json);
  bool reject(std::string text);
  bool answered() const { return answered_.load(); }

 private:
  bool answer(bool ok, std::string payload);
  std::atomic<bool> answered_{false};
  Deliver deliver_;
};

// Opens the page channel with this id for the calling frame; null when there is none.
using ChannelOpener = std::function<std::shared_ptr<PageChannel>(std::uint64_t id)>;

// One admitted call, as the command dispatcher gets it. Copies share the responder, so a task
// may take the call with it.
struct Invoke {
  std::string command;
  std::string args_text;                       // the argument object as the page sent it
  std::shared_ptr<const json::Document> args;  // args_text parsed
  std::string window_label;
  App* app = nullptr;  // the shell the call came through; none in tests of the dispatcher
  std::shared_ptr<Responder> responder;
  ChannelOpener channels;

  json::Value arguments() const { return args->root(); }
  void resolve(std::string json) const { responder->resolve(std::move(json)); }
  void reject(std::string text) const { responder->reject(std::move(text)); }
  // The page channel the page passed as argument key.
  Result<std::shared_ptr<PageChannel>> channel(std::string_view key) const;
};

// The command dispatcher: true when it handled the call (then it or a task it started answers
// it), false to leave it to the shell's command-not-found answer. Called on the main thread.
using InvokeHandler = std::function<bool(Invoke& call)>;

// The shell's texts.
std::string command_not_found_text(std::string_view command);

// A call from its parts; the arguments must be a JSON object.
Result<Invoke> make_invoke(std::string command, std::string args_text, std::string window_label,
                           std::shared_ptr<Responder> responder, ChannelOpener channels);

// The key under which the page API writes a channel into a call's arguments:
// {"__kestrinChannel": id}.
inline constexpr std::string_view kChannelArgKey = "__kestrinChannel";

// How the grants see a calling frame, from its own serialised origin (self.origin in that
// frame): "kestrin-app://localhost", "https://app.example", "null". None for an opaque or
// unreadable origin, which is never admitted. A frame's origin is read once per document.
std::optional<context::CallOrigin> frame_call_origin(std::string_view frame_origin);

// The grants check of one call from a frame of that origin.
Result<void> admit_call(const context::AccessTable& access, std::string_view key,
                        std::string_view window_label,
                        const std::optional<context::CallOrigin>& origin);
inline Result<void> admit_call(const context::AccessTable& access, std::string_view key,
                               std::string_view window_label, std::string_view frame_origin) {
  return admit_call(access, key, window_label, frame_call_origin(frame_origin));
}

// Hands an admitted call to the handler; a call it leaves is rejected as not found.
void dispatch_call(const InvokeHandler& handler, Invoke call);

// One message of a batch (shell/channel_batch.h).
struct ChannelMessage {
  std::uint32_t channel = 0;
  std::vector<std::uint8_t> bytes;
};
// The inverse, for tests; an error for a malformed batch.
Result<std::vector<ChannelMessage>> read_batch(std::span<const std::uint8_t> batch);

// The messages queued for one frame of a page, shared by every channel that frame opened.
// Sends come from any thread; the shell drains it on the main thread. Once closed (the page
// went away) every send fails.
class FrameQueue {
 public:
  // A page that stops reading must not make the program hold without bound.
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
  // Batches hold messages up to this many bytes (a larger message has one of its own), so that
  // a backlog goes to the page in steps that can be on their way at once.
  static constexpr std::size_t kBatchBytes = 1u << 20;
  // Called with the lock released when a send finds the queue empty and nobody told of it.
  using Wake = std::function<void()>;

  explicit FrameQueue(Wake wake) : wake_(std::move(wake)) {}

  Result<void> send(std::uint32_t channel, std::span<const std::uint8_t> message);
  // The oldest messages queued, as one batch; empty when nothing was. Rearms the wake once
  // nothing is left.
  std::vector<std::uint8_t> take_batch();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> batches_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool woken_ = false;
  Wake wake_;
};

// A channel of one frame.
class FramePageChannel final : public PageChannel {
 public:
  FramePageChannel(std::shared_ptr<FrameQueue> queue, std::uint32_t id)
      : queue_(std::move(queue)), id_(id) {}
  std::uint64_t id() const override { return id_; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    return queue_->send(id_, message);
  }

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::uint32_t id_;
};

// The scripts every page and frame gets before its own (shell/page_scripts.h): the domain lock
// and the page API in the page's world; the relay in a private script world that page scripts
// cannot reach, which tags each call with its frame's origin.
inline constexpr std::string_view kIpcWorldName = "kestrin-ipc";
inline constexpr std::string_view kIpcHandlerName = "kestrinIpc";
// post_function: a script expression, evaluated in the relay's world, for the web engine's way
// to the native side: a function that posts a message object and returns a promise of the
// reply, or a false value when the frame has none.
std::string ipc_relay_script(std::string_view post_function);

// The script the shell evaluates in the private world to hand an event to the page's listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handler_ids);

// The shell's page IPC feature: the page API in every window, calls admitted by the context's
// grants and handed to handler, page channels, and shell::Events in the managed state.
std::unique_ptr<Feature> ipc_feature(InvokeHandler handler);

}  // namespace kestrin::shell
