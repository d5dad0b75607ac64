// Page IPC on WebKitGTK. Each frame's relay (in a private script world) posts its calls to one
// script message handler with reply per web view, tagged with the frame's own origin. Page
// channel messages go to the frame in batches, one on its way at a time: as user messages that
// the program's web-process extension hands to the page as ArrayBuffers, or, in a web process
// without the extension, as the base64 answer of the relay's waiting "pull" message.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/events.h"
#include "shell/gtk/app.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/native.h"
#include "shell/gtk/web_extension/initialization_data.h"
#include "shell/ipc.h"
#include "shell/page_scripts.h"

namespace kestrin::shell::gtk {
namespace {

std::string string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  // As bytes: a C string would end at a NUL the page put inside and drop the rest unseen.
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string copy(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return copy;
}

// The frame id the relay reports; 0 when it has none (a web process without the extension).
std::uint64_t frame_id_property(JSCValue* object) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, "frame"));
  if (!value || !jsc_value_is_number(value.get())) return 0;
  const double id = jsc_value_to_double(value.get());
  if (!(id >= 1 && id <= 9007199254740992.0)) return 0;
  return static_cast<std::uint64_t>(id);
}

// Takes the reply: answers it with the text in bytes and lets go of it.
// Answers are made in the context of the message they answer: a context of the program's own
// would be another script engine on the main thread, which the engine's own cannot share it
// with.
void answer_bytes(WebKitScriptMessageReply* reply, JSCContext* context, GBytes* bytes) {
  GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes));
  webkit_script_message_reply_return_value(reply, value.get());
  webkit_script_message_reply_unref(reply);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  answer_bytes(reply, context, bytes);
  g_bytes_unref(bytes);
}

void fail(WebKitScriptMessageReply* reply, const char* message) {
  webkit_script_message_reply_return_error_message(reply, message);
  webkit_script_message_reply_unref(reply);
}

// The batch as base64 text, encoded straight into the buffer the reply is made from.
GBytes* base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  return g_bytes_new_take(text, std::strlen(text));
}

// The batch as a GVariant byte string over the batch's own memory.
GVariant* byte_string(std::vector<std::uint8_t> batch) {
  auto* held = new std::vector<std::uint8_t>(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, held);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// One document of a frame that relays calls: its channel queue and how its messages reach it.
struct Frame : std::enable_shared_from_this<Frame> {
  std::shared_ptr<FrameQueue> queue;
  // The document's origin as the grants see it, read at its first call.
  std::optional<std::string> origin_text;
  std::optional<context::CallOrigin> origin;
  // Through the web-process extension: the frame's id in its web process and the document's
  // token, which the extension checks before it hands the page anything. Batches go as they
  // come, in order, up to a bound on what is on its way: a page that stops reading leaves the
  // rest in the queue, which has its own bound.
  static constexpr std::size_t kMaxBytesOnTheirWay = 4u << 20;
  WebKitWebView* view = nullptr;
  std::uint64_t web_frame = 0;
  std::size_t bytes_on_their_way = 0;
  std::string channel_message_name;  // kChannelMessagePrefix, the frame's id and the token
  // Without it: the relay's pull message waiting for data, and the context it came in.
  WebKitScriptMessageReply* pull = nullptr;
  GObjectPtr<JSCContext> pull_context;

  ~Frame() { drop_pull(); }
  void drop_pull() {
    if (pull) fail(pull, "the page is gone");
    pull = nullptr;
  }
  const std::optional<context::CallOrigin>& call_origin(const std::string& text) {
    if (origin_text != text) {
      origin_text = text;
      origin = frame_call_origin(text);
    }
    return origin;
  }
  // Sends everything queued; nothing to send, or too much on its way, keeps waiting.
  void flush() {
    while (web_frame != 0 && bytes_on_their_way < kMaxBytesOnTheirWay) {
      auto batch = queue->take_batch();
      if (batch.empty()) return;
      bytes_on_their_way += batch.size();
      auto* sent = new Sent{weak_from_this(), batch.size()};
      // The batch handed over without a copy.
      webkit_web_view_send_message_to_page(
          view,
          webkit_user_message_new(channel_message_name.c_str(), byte_string(std::move(batch))),
          nullptr, on_sent, sent);
    }
    if (web_frame != 0 || !pull) return;
    auto batch = queue->take_batch();
    if (batch.empty()) return;
    WebKitScriptMessageReply* reply = std::exchange(pull, nullptr);
    GBytes* text = base64(batch);
    answer_bytes(reply, pull_context.get(), text);
    g_bytes_unref(text);
  }
  struct Sent {
    std::weak_ptr<Frame> frame;
    std::size_t bytes = 0;
  };
  // The extension's reply: the batch reached the document, or the document is gone and so are
  // its channels.
  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    GVariant* delivered = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    const bool reached = delivered && g_variant_is_of_type(delivered, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(delivered);
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    auto frame = sent->frame.lock();
    if (!frame) return;
    frame->bytes_on_their_way -= sent->bytes;
    if (reached) {
      frame->flush();
    } else {
      frame->queue->close();
    }
  }
};

class PageIpc;

struct View {
  PageIpc* ipc = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::shared_ptr<Frame>, std::less<>> frames;  // by frame token

  void close_frames() {
    for (auto& [token, frame] : frames) frame->queue->close();
    frames.clear();
  }
};

class PageIpc final : public Events {
 public:
  PageIpc(GtkApp& app, InvokeHandler handler) : app_(app), handler_(std::move(handler)) {}
  ~PageIpc() override {
    for (auto& [view, state] : views_) {
      g_signal_handlers_disconnect_by_data(state->content, state.get());
      g_signal_handlers_disconnect_by_data(state->view, state.get());
      state->close_frames();
    }
  }

  void attach(Window& window);
  Result<void> emit_to(std::string_view label, std::string_view event,
                       std::string payload_json) override;
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> listen_to_pages(std::string_view event, PageEventHandler handler) override;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static void on_destroy(WebKitWebView*, gpointer data);

  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
  void invoke(View& view, const std::shared_ptr<Frame>& frame, JSCValue* message,
              WebKitScriptMessageReply* reply);
  void invoke(View& view, const std::shared_ptr<Frame>& frame, std::string command,
              const std::string& origin_text, std::string arguments,
              std::function<void(const std::string& text)> send_answer);
  std::shared_ptr<Frame> frame(View& view, const std::string& token);
  void page_gone(View& view);
  void deliver(const std::string& label, std::string_view event, std::string_view payload,
               const std::vector<std::uint64_t>& handlers);

  GtkApp& app_;
  InvokeHandler handler_;
  EventListeners listeners_;
  std::map<WebKitWebView*, std::unique_ptr<View>> views_;
};

// The relay posts through the script message handler WebKit gives its world.
const std::string& webkit_ipc_relay_script() {
  static const std::string script = ipc_relay_script(
      "(() => {\n"
      "    const handlers = window.webkit && window.webkit.messageHandlers;\n"
      "    const handler = handlers && handlers." +
      std::string(kIpcHandlerName) +
      ";\n"
      "    return handler && ((message) => handler.postMessage(message));\n"
      "  })()");
  return script;
}

void PageIpc::attach(Window& window) {
  WebKitWebView* web_view = native_web_view(window.webview());
  WebKitUserContentManager* content = native_user_content_manager(window.webview());
  if (!web_view || !content) return;
  const std::string world(kIpcWorldName);
  const std::string name(kIpcHandlerName);
  // The domain lock before any page script; the relay before the page API, which needs it.
  const std::string domain_lock(page_scripts::domain_lock());
  const std::string page_api_script(page_scripts::page_api());
  WebKitUserScript* lock =
      webkit_user_script_new(domain_lock.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      webkit_ipc_relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  WebKitUserScript* page_api =
      webkit_user_script_new(page_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  for (WebKitUserScript* script : {lock, relay, page_api}) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                         world.c_str());
  auto state = std::make_unique<View>();
  state->ipc = this;
  state->label = window.label();
  state->view = web_view;
  state->content = content;
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), state.get());
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(web_view, "user-message-received", G_CALLBACK(on_user_message), state.get());
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_gone),
                   state.get());
  g_signal_connect(web_view, "destroy", G_CALLBACK(on_destroy), state.get());
  views_[web_view] = std::move(state);
}

std::shared_ptr<Frame> PageIpc::frame(View& view, const std::string& token) {
  auto& slot = view.frames[token];
  if (!slot) {
    slot = std::make_shared<Frame>();
    std::weak_ptr<Frame> weak = slot;
    // Sends come from any thread, perhaps after the application went; the batch goes from the
    // main thread.
    slot->queue = std::make_shared<FrameQueue>([loop = app_.shared_loop_state(), weak] {
      loop->post([loop, weak] {
            if (auto frame = weak.lock(); frame && loop->alive) frame->flush();
          })
          .ok();
    });
  }
  return slot;
}

gboolean PageIpc::on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  PageIpc& ipc = *view->ipc;
  webkit_script_message_reply_ref(reply);
  ipc.app_.loop_state().guarded([&] {
    const std::string kind = string_property(message, "kind");
    const std::string token = string_property(message, "token");
    JSCContext* context = jsc_value_get_context(message);
    if (token.empty()) {
      fail(std::exchange(reply, nullptr), "malformed message");
      return;
    }
    if (kind == "invoke") {
      ipc.invoke(*view, ipc.frame(*view, token), message, std::exchange(reply, nullptr));
    } else if (kind == "pull") {
      auto frame = ipc.frame(*view, token);
      const std::uint64_t web_frame = frame_id_property(message);
      if (web_frame != 0) {
        // The extension carries this document's messages: the relay waits for nothing.
        frame->view = view->view;
        frame->web_frame = web_frame;
        frame->channel_message_name = std::string(web_extension::kChannelMessagePrefix) +
                                      std::to_string(web_frame) + " " + token;
        answer(std::exchange(reply, nullptr), context, "");
      } else {
        frame->drop_pull();
        frame->pull = std::exchange(reply, nullptr);
        frame->pull_context.reset(JSC_CONTEXT(g_object_ref(context)));
      }
      frame->flush();
    } else if (kind == "gone") {
      if (auto it = view->frames.find(token); it != view->frames.end()) {
        it->second->queue->close();
        view->frames.erase(it);
      }
      answer(std::exchange(reply, nullptr), context, "");
    } else {
      fail(std::exchange(reply, nullptr), "malformed message");
    }
  });
  if (reply) fail(reply, "the shell stopped");
  return TRUE;
}

void PageIpc::invoke(View& view, const std::shared_ptr<Frame>& frame, JSCValue* message,
                     WebKitScriptMessageReply* reply) {
  invoke(view, frame, string_property(message, "cmd"), string_property(message, "origin"),
         string_property(message, "args"),
         [reply, context = std::shared_ptr<JSCContext>(
                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                     [](JSCContext* held) { g_object_unref(held); })](const std::string& text) {
           answer(reply, context.get(), text);
         });
}

gboolean PageIpc::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::strcmp(webkit_user_message_get_name(message), web_extension::kInvokeMessageName) != 0) {
    return FALSE;
  }
  auto* view = static_cast<View*>(data);
  PageIpc& ipc = *view->ipc;
  // Answered exactly once, as a script message is; held until then.
  g_object_ref(message);
  auto send = [message](const std::string& text) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(web_extension::kInvokeMessageName,
                                         byte_string({text.begin(), text.end()})));
    g_object_unref(message);
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(web_extension::kInvokeMessageType))) {
    send("0malformed message");
    return TRUE;
  }
  guint64 web_frame = 0;
  const char* token = nullptr;
  const char* origin = nullptr;
  GVariant* command = nullptr;
  GVariant* arguments = nullptr;
  g_variant_get(parameters, "(t&s&s@ay@ay)", &web_frame, &token, &origin, &command, &arguments);
  const auto text = [](GVariant* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    std::string copy(data ? data : "", data ? size : 0);
    g_variant_unref(bytes);
    return copy;
  };
  std::string command_text = text(command);
  std::string argument_text = text(arguments);
  ipc.app_.loop_state().guarded([&] {
    if (*token == '\0') return send("0malformed message");
    ipc.invoke(*view, ipc.frame(*view, token), std::move(command_text), origin,
               std::move(argument_text), send);
  });
  return TRUE;
}

void PageIpc::invoke(View& view, const std::shared_ptr<Frame>& frame, std::string command,
                     const std::string& origin_text, std::string arguments,
                     std::function<void(const std::string& text)> send_answer) {
  const auto& origin = frame->call_origin(origin_text);
  if (auto admitted = admit_call(app_.context().access, command, view.label, origin); !admitted) {
    send_answer("0" + admitted.error());
    return;
  }
  // Answered from any thread, perhaps after the application went.
  auto responder = std::make_shared<Responder>([loop = app_.shared_loop_state(),
                                                send_answer = std::move(send_answer)](
                                                   bool ok, std::string payload) mutable {
    auto send = [send_answer, text = (ok ? "1" : "0") + std::move(payload)] { send_answer(text); };
    if (loop->on_main_thread()) {
      if (loop->alive) send();
    } else {
      // Left unanswered when the loop is gone: the page goes with it.
      loop->post(std::move(send)).ok();
    }
  });
  std::shared_ptr<FrameQueue> queue = frame->queue;
  auto call = make_invoke(std::move(command), std::move(arguments), view.label, responder,
                          [queue](std::uint64_t id) -> std::shared_ptr<PageChannel> {
                            if (queue->closed()) return nullptr;
                            return std::make_shared<FramePageChannel>(
                                queue, static_cast<std::uint32_t>(id));
                          });
  if (!call) {
    responder->reject(call.error());
    return;
  }
  call->app = &app_;
  if (handle_event_command(
          *call, listeners_,
          [this](const std::string& label, std::string_view event, std::string_view payload,
                 const std::vector<std::uint64_t>& ids) { deliver(label, event, payload, ids); })) {
    return;
  }
  dispatch_call(handler_, std::move(*call));
}

void PageIpc::page_gone(View& view) {
  view.close_frames();
  listeners_.forget_window(view.label);
}

void PageIpc::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document in the main frame: every frame of the old one is gone.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* view = static_cast<View*>(data);
    view->ipc->page_gone(*view);
  }
}

void PageIpc::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer data) {
  auto* view = static_cast<View*>(data);
  view->ipc->page_gone(*view);
}

void PageIpc::on_destroy(WebKitWebView* web_view, gpointer data) {
  auto* view = static_cast<View*>(data);
  PageIpc* ipc = view->ipc;
  ipc->page_gone(*view);
  g_signal_handlers_disconnect_by_data(view->content, view);
  g_signal_handlers_disconnect_by_data(web_view, view);
  ipc->views_.erase(web_view);
}

void PageIpc::deliver(const std::string& label, std::string_view event, std::string_view payload,
                      const std::vector<std::uint64_t>& handlers) {
  for (auto& [web_view, view] : views_) {
    if (view->label != label) continue;
    const std::string script = event_delivery_script(event, payload, handlers);
    const std::string world(kIpcWorldName);
    webkit_web_view_evaluate_javascript(web_view, script.c_str(),
                                        static_cast<gssize>(script.size()), world.c_str(), nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

Result<void> PageIpc::emit_to(std::string_view label, std::string_view event,
                              std::string payload_json) {
  if (!valid_event_name(event))
    return make_error("emit: `" + std::string(event) + "` is no event name");
  return app_.post([this, label = std::string(label), event = std::string(event),
                    payload = std::move(payload_json)] {
    const auto handlers = listeners_.handlers(label, event);
    if (!handlers.empty()) deliver(label, event, payload, handlers);
  });
}

Result<void> PageIpc::emit(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event))
    return make_error("emit: `" + std::string(event) + "` is no event name");
  return app_.post([this, event = std::string(event), payload = std::move(payload_json)] {
    deliver_event(
        listeners_,
        [this](const std::string& label, std::string_view name, std::string_view text,
               const std::vector<std::uint64_t>& ids) { deliver(label, name, text, ids); },
        event, payload);
  });
}

Result<void> PageIpc::listen_to_pages(std::string_view event, PageEventHandler handler) {
  if (!valid_event_name(event))
    return make_error("listen: `" + std::string(event) + "` is no event name");
  return app_.run_on_main([&] { listeners_.listen_native(event, std::move(handler)); });
}

class IpcFeature final : public Feature {
 public:
  explicit IpcFeature(InvokeHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "page ipc"; }

  Result<void> start(App& app) override {
    auto* gtk_app = dynamic_cast<GtkApp*>(&app);
    if (!gtk_app) return make_error("the page IPC needs the GTK shell");
    auto ipc = std::make_unique<PageIpc>(*gtk_app, std::move(handler_));
    PageIpc* raw = ipc.get();
    if (!app.managed().manage<Events>(std::move(ipc))) {
      return make_error("the page IPC was registered twice");
    }
    ipc_ = raw;
    return {};
  }

  void window_created(App&, Window& window) override {
    if (ipc_) ipc_->attach(window);
  }

 private:
  InvokeHandler handler_;
  PageIpc* ipc_ = nullptr;  // owned by the managed state
};

}  // namespace
}  // namespace kestrin::shell::gtk

namespace kestrin::shell {

std::unique_ptr<Feature> ipc_feature(InvokeHandler handler) {
  return std::make_unique<gtk::IpcFeature>(std::move(handler));
}

}  // namespace kestrin::shell
