// Page IPC on the real engine (needs an X display: run it under scripts/gui-session), the shell
// against bare carriages in one run. Two setups stand side by side:
// - the shell: the program's GTK shell with its page IPC and its web-process extension, each
//   call going through the program's own command dispatcher (src/app);
// - bare: a web context of its own, without the shell's scripts or extension, a plain GtkWindow
//   with a WebKitWebView on a tiny page, and the carriages a page has without the shell.
// Invoke round trips are timed inside the page. Page-channel delivery is timed on this
// process's steady clock alone: each message carries its sequence number, the page's handler
// posts that number straight back over a plain script message handler, and the delay is the
// time from the native send to that acknowledgement (so it includes the short trip back, the
// same for every carriage). Both windows are shown side by side and each run checks that its
// page is not hidden, so the engine does not throttle it.
//
// The bare carriages: a user message per send to the bare context's own web-process extension,
// which hands the bytes to the page as an ArrayBuffer (the reference); the same with every
// queued message in one user message, one in flight at a time; the shell's base64 carriage
// without its relay (a base64 batch answering a waiting script message); a custom-scheme fetch
// per message; evaluate-script with a base64 literal per message; and evaluate-script with one
// base64 batch in flight at a time.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/commands.h"
#include "app/settings.h"
#include "app/state.h"
#include "bare_web_extension/names.h"
#include "context/grants.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/native.h"
#include "shell/ipc.h"
#include "updater/upd.h"

namespace kestrin::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gtk::GObjectPtr;
namespace bare = kestrin::bench::bare_extension;

constexpr const char* kPage = "<!doctype html><title>bench</title><p>bench</p>";

// User and system time of this process and every process below it, in seconds. The web
// engine starts its processes through bubblewrap (and its D-Bus proxy), so they are
// grandchildren or further down: each process counts whose parent links lead here.
double cpu_seconds() {
  struct Process {
    long parent = 0;
    double seconds = 0;
  };
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::unordered_map<long, Process> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    if (f.size() < 13) continue;  // f[1]: the parent's pid; f[11], f[12]: user, system ticks
    processes[std::stol(name)] = {std::stol(f[1]), (std::stod(f[11]) + std::stod(f[12])) / ticks};
  }
  const long self = getpid();
  double total = 0;
  for (const auto& [pid, process] : processes) {
    long at = pid;
    // A bound on the walk: a pid reused while this ran must not make it loop.
    for (int depth = 0; depth < 64 && at > 0 && at != self; ++depth) {
      const auto parent = processes.find(at);
      at = parent == processes.end() ? 0 : parent->second.parent;
    }
    if (at == self) total += process.seconds;
  }
  return total;
}

// The page side of every delivery test: each message's first four bytes are its sequence
// number, acknowledged at once. window.report() tells whether the page ran unthrottled.
constexpr const char* kReceiver = R"JS(
window.deliver = (m) => {
  window.webkit.messageHandlers.benchAck.postMessage(new DataView(m).getUint32(0, true));
};
window.deliverBatch = (text) => {
  const batch = Uint8Array.fromBase64(text).buffer;
  const view = new DataView(batch);
  for (let at = 0; at + 8 <= batch.byteLength;) {
    const length = view.getUint32(at + 4, true);
    at += 8;
    deliver(batch.slice(at, at + length));
    at += length;
  }
};
window.report = () => JSON.stringify({visibility: document.visibilityState, hidden: document.hidden});
)JS";

// Sends and their acknowledgements, by sequence number.
class Deliveries {
 public:
  void reset(std::size_t count) {
    sent_ = std::vector<std::atomic<std::int64_t>>(count);
    delays_ms_.assign(count, -1);
    sizes_.assign(count, 0);
    acked_ = 0;
    last_ack_ = {};
  }
  // From the sending thread, right before the send.
  void sending(std::uint32_t seq, std::size_t size) {
    sizes_[seq] = size;
    sent_[seq].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  // On the main thread.
  void acknowledged(std::uint32_t seq) {
    const auto now = Clock::now();
    if (seq >= delays_ms_.size() || delays_ms_[seq] >= 0) return;
    const Clock::time_point sent{Clock::duration(sent_[seq].load(std::memory_order_acquire))};
    delays_ms_[seq] = std::chrono::duration<double, std::milli>(now - sent).count();
    ++acked_;
    last_ack_ = now;
  }
  std::size_t acked() const { return acked_; }
  Clock::time_point last_ack() const { return last_ack_; }

  struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t count = 0;
  };
  // The delays of the messages whose size passes keep; sizes_ are read after the senders
  // were joined.
  Figures figures(const std::function<bool(std::size_t)>& keep) const {
    std::vector<double> d;
    for (std::size_t i = 0; i < delays_ms_.size(); ++i) {
      if (delays_ms_[i] >= 0 && keep(sizes_[i])) d.push_back(delays_ms_[i]);
    }
    if (d.empty()) return {};
    std::sort(d.begin(), d.end());
    const auto at = [&](double q) {
      return d[std::min(d.size() - 1, static_cast<std::size_t>(q * static_cast<double>(d.size())))];
    };
    return {at(0.5), at(0.99), d.back(), d.size()};
  }

 private:
  std::vector<std::atomic<std::int64_t>> sent_;
  std::vector<double> delays_ms_;
  std::vector<std::size_t> sizes_;
  std::size_t acked_ = 0;
  Clock::time_point last_ack_;
};

// Runs task on the main loop from any thread, as the shell's own posts do: an idle source of
// default priority.
void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<Task*>(data))();
        return gboolean(G_SOURCE_REMOVE);
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const guint tick = g_timeout_add(
      5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool reached = done();
  while (!reached && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(tick);
  return reached;
}

// The completion of one asynchronous engine call, as its GAsyncReadyCallback and data.
using AsyncReady = std::function<void(GObject* source, GAsyncResult* result)>;
void run_ready(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<AsyncReady> ready(static_cast<AsyncReady*>(data));
  (*ready)(source, result);
}
gpointer ready_data(AsyncReady ready) { return new AsyncReady(std::move(ready)); }

// The async function body's value as text, or "error: ..." when it threw or timed out.
std::string evaluate(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    std::optional<std::string> text;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      run_ready, ready_data([outcome](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          outcome->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          outcome->text = std::string("error: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
      }));
  run_until([&] { return outcome->text.has_value(); }, 120s);
  return outcome->text.value_or("error: timed out");
}

// The page's acknowledgements (window.deliver's benchAck) go to deliveries.
void listen_for_acks(WebKitUserContentManager* content, Deliveries& deliveries) {
  webkit_user_content_manager_register_script_message_handler(content, "benchAck");
  g_signal_connect(
      content, "script-message-received::benchAck",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        static_cast<Deliveries*>(data)->acknowledged(
            static_cast<std::uint32_t>(jsc_value_to_double(value)));
      }),
      &deliveries);
}

// The shell: the program's command dispatcher, as start-up (src/app/run.cpp, setup.cpp) wires it.

// Builds the shell with the program's dispatcher as its invoke handler, registers the records
// the commands reach (State with the default settings, held in memory: desktop_info reads no
// file and the bench calls no command that saves; Upd), and installs the program's commands
// with their environment built once, as start-up does. The page channel's command
// (capture_start) is open_channel, entered in the table before the program's commands (the
// table keeps the first entry of a name), so that no capture starts. dispatcher must outlive
// the app.
Result<std::unique_ptr<App>> build_shell_with_program_dispatcher(
    AppBuilder builder, context::AppContext context, CommandDispatcher& dispatcher,
    std::function<void(Invoke&)> open_channel) {
  auto built =
      builder
          .feature(ipc_feature([&dispatcher](Invoke& call) { return dispatcher.dispatch(call); }))
          .build(std::move(context));
  if (!built) return built;
  App& app = **built;
  CommandTable& table = command_table(app.managed());
  table.add({"capture_start", CommandThread::kMain,
             [open_channel = std::move(open_channel)](Invoke call) { open_channel(call); }});
  app.managed().manage(std::make_unique<Upd>());
  app.managed().manage(std::make_unique<State>(default_settings(), /*hooks_running=*/false));
  install_commands(app, dispatcher);
  return built;
}

struct ShellSide {
  CommandDispatcher dispatcher;  // outlives the app, whose command table refers to it
  std::unique_ptr<App> app;
  std::shared_ptr<Window> main;
  std::shared_ptr<PageChannel> channel;  // the one the page opened last

  WebKitWebView* view() const { return gtk::native_web_view(main->webview()); }

  bool start(Deliveries& deliveries) {
    context::AppContext context;
    context.config.product_name = "Kestrin bench";
    context.config.version = "0.0.0";
    context.config.identifier = "com.kestrin.desktop.bench";
    const std::array<std::string, 2> trusted = {"https://app.kestrin.test", "https://kestrin.test"};
    auto access = context::build_access_table(context::build_manifests(), trusted);
    if (!access) return false;
    context.access = std::move(*access);
    char program[] = "kestrin_bench";
    char* argv[] = {program, nullptr};
    AppBuilder builder;
    builder.args(1, argv).asset_loader([](std::string_view) -> Result<context::AssetStore::Asset> {
      return context::AssetStore::Asset{"text/html", kPage};
    });
    auto built = build_shell_with_program_dispatcher(std::move(builder), std::move(context),
                                                     dispatcher, [this](Invoke& call) {
                                                       if (auto c = call.channel("onData")) {
                                                         channel = *c;
                                                       }
                                                       call.resolve("null");
                                                     });
    if (!built) return false;
    app = std::move(*built);
    if (!open()) return false;
    gtk_window_move(gtk::native_window(*main), 0, 0);
    listen_for_acks(gtk::native_user_content_manager(main->webview()), deliveries);
    return evaluate(view(), std::string(kReceiver) + "return 'ok'") == "ok";
  }

  bool open() {
    WindowOptions options;
    options.label = "main";
    options.inner_size = {320, 200};
    options.url = "index.html";
    auto created = app->create_window(options);
    if (!created) return false;
    bool loaded = false;
    (void)(*created)->webview().set_navigation_completed_handler(
        [&](const NavigationCompleted& c) { loaded = c.success; });
    run_until([&] { return loaded; }, 20s);
    (void)(*created)->webview().set_navigation_completed_handler(nullptr);
    if (loaded) main = *created;
    return loaded;
  }
};

// Bare carriages, each on the bare page alone.

// Messages queued from any thread as one batch, with one main-thread wake-up per batch.
class BatchQueue {
 public:
  // True when the caller is to post the wake-up.
  bool add(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    append_batch(batch_, channel, bytes);
    return !std::exchange(woken_, true);
  }
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> batch;
    std::lock_guard lock(mutex_);
    woken_ = false;
    batch.swap(batch_);
    return batch;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> batch_;
  bool woken_ = false;
};

// Every queued message as one batch, one batch in flight at a time: carry takes the batch and
// calls done on the main thread once the page has run it.
class BatchInFlight {
 public:
  using Carry = std::function<void(std::vector<std::uint8_t> batch, std::function<void()> done)>;
  explicit BatchInFlight(Carry carry) : carry_(std::move(carry)) {}

  // From any thread.
  void send(std::span<const std::uint8_t> bytes) {
    if (queue_.add(1, bytes)) post_to_main([this] { flush(); });
  }

 private:
  void flush() {
    if (in_flight_) return;
    std::vector<std::uint8_t> batch = queue_.take();
    if (batch.empty()) return;
    in_flight_ = true;
    carry_(std::move(batch), [this] {
      in_flight_ = false;
      flush();
    });
  }

  Carry carry_;
  BatchQueue queue_;
  bool in_flight_ = false;  // main thread
};

// The bytes as an "ay" value over the vector's own storage, without a copy.
std::shared_ptr<GVariant> bytestring(std::vector<std::uint8_t> bytes) {
  using Bytes = std::vector<std::uint8_t>;
  auto* owned = new Bytes(std::move(bytes));
  GBytes* held = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, owned);
  GVariant* value =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, held, TRUE));
  g_bytes_unref(held);
  return {value, g_variant_unref};
}

// User messages to the bare web-process extension (bench/bare_web_extension), which makes each
// message an ArrayBuffer in the page's world and calls window.deliver with it.
class BareUserMessages {
 public:
  void attach(WebKitWebView* view) { view_ = view; }

  // Whether the extension answers in the page's web process.
  bool ping() {
    auto answered = std::make_shared<std::optional<bool>>();
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(bare::kPingMessage, nullptr), nullptr, run_ready,
        ready_data([answered](GObject* source, GAsyncResult* result) {
          GObjectPtr<WebKitUserMessage> reply(webkit_web_view_send_message_to_page_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr));
          *answered = reply != nullptr;
        }));
    run_until([&] { return answered->has_value(); }, 20s);
    return answered->value_or(false);
  }

  // One user message per send, with no reply. From any thread.
  void send_each(std::vector<std::uint8_t> bytes) {
    post_to_main([this, value = bytestring(std::move(bytes))] {
      webkit_web_view_send_message_to_page(
          view_, webkit_user_message_new(bare::kDeliverMessage, value.get()), nullptr, nullptr,
          nullptr);
    });
  }
  // Batched, one user message in flight until the extension replies. From any thread.
  void send_batched(std::span<const std::uint8_t> bytes) { batches_.send(bytes); }

 private:
  void carry(std::vector<std::uint8_t> batch, std::function<void()> done) {
    webkit_web_view_send_message_to_page(
        view_,
        webkit_user_message_new(bare::kDeliverBatchMessage, bytestring(std::move(batch)).get()),
        nullptr, run_ready,
        ready_data([done = std::move(done)](GObject* source, GAsyncResult* result) {
          GObjectPtr<WebKitUserMessage> reply(webkit_web_view_send_message_to_page_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr));
          done();
        }));
  }

  WebKitWebView* view_ = nullptr;
  BatchInFlight batches_{[this](std::vector<std::uint8_t> batch, std::function<void()> done) {
    carry(std::move(batch), std::move(done));
  }};
};

// The shell's base64 carriage without its relay: the page keeps one message with reply
// waiting; the answer is every queued message in one base64 batch.
class Base64Pull {
 public:
  void attach(WebKitUserContentManager* content) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchPull",
                                                                           nullptr);
    g_signal_connect(
        content, "script-message-with-reply-received::benchPull",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
          auto* self = static_cast<Base64Pull*>(data);
          webkit_script_message_reply_ref(reply);
          if (self->pull_) webkit_script_message_reply_unref(self->pull_);
          self->pull_ = reply;
          // The answer is made in the message's context: keep it.
          self->context_.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
          self->flush();
          return gboolean(TRUE);
        }),
        this);
  }
  // From any thread.
  void send(std::span<const std::uint8_t> bytes) {
    if (queue_.add(1, bytes)) post_to_main([this] { flush(); });
  }

 private:
  void flush() {
    if (!pull_) return;
    const std::vector<std::uint8_t> batch = queue_.take();
    if (batch.empty()) return;
    gchar* text = g_base64_encode(batch.data(), batch.size());
    JSCValue* value = jsc_value_new_string(context_.get(), text);
    g_free(text);
    webkit_script_message_reply_return_value(std::exchange(pull_, nullptr), value);
    g_object_unref(value);
  }

  BatchQueue queue_;
  WebKitScriptMessageReply* pull_ = nullptr;  // main thread
  GObjectPtr<JSCContext> context_;
};

// The page fetches kestrin-bench://next, answered with the next queued message (held until
// there is one).
class SchemeFetch {
 public:
  void attach(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(
        context, "kestrin-bench",
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* self = static_cast<SchemeFetch*>(data);
          self->requests_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
          self->serve();
        },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kestrin-bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrin-bench");
  }
  // From any thread.
  void send(std::vector<std::uint8_t> bytes) {
    post_to_main([this, message = bytestring(std::move(bytes))] {
      messages_.push_back(message);
      serve();
    });
  }

 private:
  void serve() {
    while (!requests_.empty() && !messages_.empty()) {
      GBytes* bytes = g_variant_get_data_as_bytes(messages_.front().get());
      messages_.pop_front();
      GObjectPtr<WebKitURISchemeRequest> request(requests_.front());
      requests_.pop_front();
      const auto size = static_cast<gssize>(g_bytes_get_size(bytes));
      GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
      g_bytes_unref(bytes);
      GObjectPtr<WebKitURISchemeResponse> response(
          webkit_uri_scheme_response_new(stream.get(), size));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);
      webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
    }
  }

  std::deque<WebKitURISchemeRequest*> requests_;  // main thread, each held
  std::deque<std::shared_ptr<GVariant>> messages_;
};

// The "deliver..." script with the bytes as a base64 literal.
std::string script_with_base64(std::string_view call, std::span<const std::uint8_t> bytes,
                               std::string_view end) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string script(call);
  script += text;
  script += end;
  g_free(text);
  return script;
}

// Evaluate-script with a base64 literal per message, or with one batch in flight at a time.
class Evaluate {
 public:
  void attach(WebKitWebView* view) { view_ = view; }

  // From any thread.
  void send_each(std::vector<std::uint8_t> bytes) {
    post_to_main([this, message = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))] {
      const std::string script =
          script_with_base64("deliver(Uint8Array.fromBase64('", *message, "').buffer)");
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  void send_batched(std::span<const std::uint8_t> bytes) { batches_.send(bytes); }

 private:
  void carry(std::vector<std::uint8_t> batch, std::function<void()> done) {
    const std::string script = script_with_base64("deliverBatch('", batch, "')");
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        run_ready, ready_data([done = std::move(done)](GObject* source, GAsyncResult* result) {
          GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
          done();
        }));
  }

  WebKitWebView* view_ = nullptr;
  BatchInFlight batches_{[this](std::vector<std::uint8_t> batch, std::function<void()> done) {
    carry(std::move(batch), std::move(done));
  }};
};

// The folder of the bare context's web-process extension, beside this executable.
std::filesystem::path bare_extension_folder() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return executable.parent_path() / "bare-web-extensions";
}

// A web context of its own, with its own extension only, and a plain window and web view on
// the bare page.
class BareSide {
 public:
  ~BareSide() {
    if (window_) gtk_widget_destroy(window_);
  }

  bool start(Deliveries& deliveries) {
    // Ephemeral: nothing of the engine's data goes to the user's folders. Sandboxed as the
    // shell's processes are, the extension's folder given read-only.
    context_.reset(webkit_web_context_new_ephemeral());
    const std::string extensions = bare_extension_folder().string();
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    webkit_web_context_add_path_to_sandbox(context_.get(), extensions.c_str(), TRUE);
    webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());
    fetch.attach(context_.get());

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bare",
                                                                           nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) {
                       JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return gboolean(TRUE);
                     }),
                     nullptr);
    pull.attach(content.get());
    listen_for_acks(content.get(), deliveries);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content.get(), nullptr));
    user_messages.attach(view_);
    evaluate_script.attach(view_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 200);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // Beside the shell's window, so that neither covers the other.
    gtk_window_move(GTK_WINDOW(window_), 400, 0);

    std::optional<bool> loaded;
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto& done = *static_cast<std::optional<bool>*>(data);
                       if (event == WEBKIT_LOAD_FINISHED && !done) done = true;
                     }),
                     &loaded);
    g_signal_connect(
        view_, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
          *static_cast<std::optional<bool>*>(data) = false;
          return gboolean(FALSE);
        }),
        &loaded);
    // A secure origin of its own, from which the page may fetch the bench's scheme.
    webkit_web_view_load_html(view_, kPage, "https://bare.kestrin.test/");
    run_until([&] { return loaded.has_value(); }, 20s);
    g_signal_handlers_disconnect_by_data(view_, &loaded);
    if (!loaded.value_or(false)) return false;
    return evaluate(view_, std::string(kReceiver) + "return 'ok'") == "ok";
  }

  WebKitWebView* view() const { return view_; }

  BareUserMessages user_messages;
  Base64Pull pull;
  SchemeFetch fetch;
  Evaluate evaluate_script;

 private:
  GObjectPtr<WebKitWebContext> context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // the window's
};

class Harness {
 public:
  static Harness* get() {
    static std::unique_ptr<Harness> harness = [] {
      if (!std::getenv("DISPLAY")) return std::unique_ptr<Harness>();
      auto h = std::make_unique<Harness>();
      if (!h->shell.start(h->deliveries) || !h->bare.start(h->deliveries)) {
        return std::unique_ptr<Harness>();
      }
      return h;
    }();
    return harness.get();
  }

  Deliveries deliveries;
  ShellSide shell;
  BareSide bare;
};

enum class Carriage {
  kShell,
  kBareUserMessage,
  kBareUserMessageBatch,
  kBase64Pull,
  kFetch,
  kEvaluate,
  kEvaluateBatch
};

// How one message reaches window.deliver with each carriage.
struct Sender {
  Harness& h;
  Carriage carriage;

  WebKitWebView* page() const {
    return carriage == Carriage::kShell ? h.shell.view() : h.bare.view();
  }

  // Starts the page side; "ok", or an error text.
  std::string prepare() {
    std::string answer = "ok";
    switch (carriage) {
      case Carriage::kShell:
        h.shell.channel.reset();
        answer =
            evaluate(h.shell.view(),
                     "const c = new window.__KESTRIN_SHELL__.core.Channel(); c.onmessage = deliver;"
                     "await window.__KESTRIN_SHELL__.core.invoke('capture_start', {onData: c});"
                     "return 'ok'");
        if (!h.shell.channel) return "no channel: " + answer;
        break;
      case Carriage::kBareUserMessage:
      case Carriage::kBareUserMessageBatch:
        if (!h.bare.user_messages.ping()) return "the bare web extension does not answer";
        break;
      case Carriage::kFetch:
        // The page keeps one fetch waiting, as a page would poll its messages.
        answer = evaluate(h.bare.view(),
                          "if (!window.fetching) { window.fetching = true; (async () => {"
                          "  for (;;) { const r = await fetch('kestrin-bench://next', {method: "
                          "'POST'});"
                          "    deliver(await r.arrayBuffer()); } })(); }"
                          "return 'ok'");
        break;
      case Carriage::kBase64Pull:
        answer = evaluate(h.bare.view(),
                          "if (!window.pulling) { window.pulling = true; (async () => {"
                          "  for (;;) { deliverBatch(await "
                          "window.webkit.messageHandlers.benchPull.postMessage(0));"
                          "  } })(); }"
                          "return 'ok'");
        break;
      case Carriage::kEvaluate:
      case Carriage::kEvaluateBatch:
        break;
    }
    if (answer != "ok") return answer;
    const auto state = nlohmann::json::parse(evaluate(page(), "return report()"), nullptr, false);
    if (state.is_discarded() || state["hidden"] != false) return "the page is hidden";
    return "ok";
  }
  // From any thread.
  void send(std::vector<std::uint8_t> bytes) {
    switch (carriage) {
      case Carriage::kShell:
        (void)h.shell.channel->send(bytes);
        return;
      case Carriage::kBareUserMessage:
        return h.bare.user_messages.send_each(std::move(bytes));
      case Carriage::kBareUserMessageBatch:
        return h.bare.user_messages.send_batched(bytes);
      case Carriage::kBase64Pull:
        return h.bare.pull.send(bytes);
      case Carriage::kFetch:
        return h.bare.fetch.send(std::move(bytes));
      case Carriage::kEvaluate:
        return h.bare.evaluate_script.send_each(std::move(bytes));
      case Carriage::kEvaluateBatch:
        return h.bare.evaluate_script.send_batched(bytes);
    }
  }
};

// A message of size bytes carrying its sequence number.
std::vector<std::uint8_t> numbered(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 4), 0x5A);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return bytes;
}

// Timed in the page: 300 samples, each the mean of 20 calls back to back, after 200 calls to
// warm up. The first answer is checked, so that the call is the one meant. clock_step_ms is
// the smallest step of performance.now() seen in the page: at 1 ms, a sample's mean moves in
// steps of 0.05 ms, so mean_ms (all 6,000 calls over their whole time) is the finer figure.
void InvokeRoundTrip(benchmark::State& state, bool bare) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  const std::string call = bare ? "window.webkit.messageHandlers.bare.postMessage({})"
                                : "window.__KESTRIN_SHELL__.core.invoke('desktop_info', {})";
  const std::string expected = bare ? "first === null" : "first && first.platform === 'linux'";
  const std::string script =
      "const first = await " + call + "; if (!(" + expected +
      ")) return JSON.stringify({error: JSON.stringify(first)});"
      "for (let i = 0; i < 200; i++) await " +
      call +
      ";"
      "let step = Infinity; for (let i = 0; i < 20; i++) { const a = performance.now(); let b;"
      "  while ((b = performance.now()) === a); step = Math.min(step, b - a); }"
      "const t = []; const start = performance.now();"
      "for (let i = 0; i < 300; i++) { const a = performance.now();"
      "  for (let j = 0; j < 20; j++) await " +
      call +
      ";"
      "  t.push((performance.now() - a) / 20); }"
      "const total = performance.now() - start; t.sort((a, b) => a - b);"
      "return JSON.stringify({p50: t[150], p99: t[297], rate: 6000 / total * 1000, step});";
  for (auto _ : state) {
    auto figures = nlohmann::json::parse(evaluate(bare ? h->bare.view() : h->shell.view(), script),
                                         nullptr, false);
    if (figures.is_discarded()) return state.SkipWithError("the page gave no figures");
    if (figures.contains("error")) {
      const std::string error = "unexpected answer: " + figures["error"].get<std::string>();
      return state.SkipWithError(error.c_str());
    }
    state.counters["p50_ms"] = figures["p50"].get<double>();
    state.counters["p99_ms"] = figures["p99"].get<double>();
    state.counters["mean_ms"] = 1000 / figures["rate"].get<double>();
    state.counters["calls_per_s"] = figures["rate"].get<double>();
    state.counters["clock_step_ms"] = figures["step"].get<double>();
  }
}

// Live traffic as a call sends it: video messages of one size at 30 a second from one thread,
// 4 KiB audio messages at 50 a second from another, for 10 s (300 video messages, so that the
// p99 is not the single worst).
constexpr int kVideoRate = 30;
constexpr int kAudioRate = 50;
constexpr std::size_t kAudioSize = 4096;
constexpr auto kTrafficDuration = 10s;

// CPU seconds spent over a duration, as percent of one core.
double cpu_percent(double seconds, std::chrono::duration<double> duration) {
  return seconds / duration.count() * 100;
}

// The floor under every cpu_pct: both setups' processes with no traffic. Under 10 s: after 10 s
// without a script message the engine lets its shared script context go, and a reply made in
// the one held from before (the bench's base64 pull holds one, as the shell's pull without its
// web extension does) can crash the process.
void IdleCpu(benchmark::State& state) {
  if (!Harness::get()) return state.SkipWithError("no X display or no shell");
  constexpr auto kIdle = 5s;
  for (auto _ : state) {
    const double before = cpu_seconds();
    run_until([] { return false; }, kIdle);
    state.counters["cpu_pct"] = cpu_percent(cpu_seconds() - before, kIdle);
  }
}

void ChannelDelay(benchmark::State& state, Carriage carriage, std::size_t video_size) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  Sender sender{*h, carriage};
  if (const auto ready = sender.prepare(); ready != "ok") return state.SkipWithError(ready.c_str());
  for (auto _ : state) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kTrafficDuration).count();
    const auto expected = static_cast<std::size_t>((kVideoRate + kAudioRate) * seconds);
    h->deliveries.reset(expected + 64);
    std::atomic<std::uint32_t> next_seq{0};
    std::atomic<int> running{2};
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now() + 50ms;
    auto feed = [&](int rate, std::size_t size) {
      for (int i = 0;; ++i) {
        const auto at = start + i * std::chrono::duration_cast<Clock::duration>(1s) / rate;
        if (at >= start + kTrafficDuration) break;
        std::this_thread::sleep_until(at);
        const std::uint32_t seq = next_seq++;
        if (seq >= expected + 64) break;
        h->deliveries.sending(seq, size);
        sender.send(numbered(seq, size));
      }
      --running;
    };
    std::thread video(feed, kVideoRate, video_size);
    std::thread audio(feed, kAudioRate, kAudioSize);
    run_until([&] { return running.load() == 0; }, kTrafficDuration + 5s);
    video.join();
    audio.join();
    const std::size_t sent = next_seq.load();
    run_until([&] { return h->deliveries.acked() >= sent; }, 5s);
    const double cpu = cpu_seconds() - cpu_before;
    if (h->deliveries.acked() != sent) return state.SkipWithError("messages were lost");
    const auto video_figures = h->deliveries.figures([](std::size_t s) { return s != kAudioSize; });
    const auto audio_figures = h->deliveries.figures([](std::size_t s) { return s == kAudioSize; });
    const auto all = h->deliveries.figures([](std::size_t) { return true; });
    state.counters["video_p50_ms"] = video_figures.p50;
    state.counters["video_p99_ms"] = video_figures.p99;
    state.counters["audio_p50_ms"] = audio_figures.p50;
    state.counters["audio_p99_ms"] = audio_figures.p99;
    state.counters["max_ms"] = all.max;
    state.counters["cpu_pct"] = cpu_percent(cpu, kTrafficDuration);
  }
}

// Back to back: MB per second from the first send to the last acknowledgement, and the CPU
// time per MB of every process involved.
void ChannelThroughput(benchmark::State& state, Carriage carriage, std::size_t size, int count) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  Sender sender{*h, carriage};
  if (const auto ready = sender.prepare(); ready != "ok") return state.SkipWithError(ready.c_str());
  for (auto _ : state) {
    h->deliveries.reset(static_cast<std::size_t>(count));
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    std::thread feeder([&] {
      for (int i = 0; i < count; ++i) {
        const auto seq = static_cast<std::uint32_t>(i);
        h->deliveries.sending(seq, size);
        sender.send(numbered(seq, size));
      }
    });
    feeder.join();
    run_until([&] { return h->deliveries.acked() == static_cast<std::size_t>(count); }, 60s);
    const double cpu = cpu_seconds() - cpu_before;
    if (h->deliveries.acked() != static_cast<std::size_t>(count)) {
      return state.SkipWithError("messages were lost");
    }
    const double megabytes = static_cast<double>(size) * count / 1e6;
    const double seconds = std::chrono::duration<double>(h->deliveries.last_ack() - start).count();
    state.counters["MB_per_s"] = megabytes / seconds;
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / megabytes;
  }
}

BENCHMARK_CAPTURE(InvokeRoundTrip, shell_desktop_info, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InvokeRoundTrip, bare_handler, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

#define KESTRIN_DELAY(name, carriage)                            \
  BENCHMARK_CAPTURE(ChannelDelay, name##_60k, carriage, 61440)   \
      ->Iterations(1)                                            \
      ->Unit(benchmark::kMillisecond);                           \
  BENCHMARK_CAPTURE(ChannelDelay, name##_200k, carriage, 204800) \
      ->Iterations(1)                                            \
      ->Unit(benchmark::kMillisecond);                           \
  BENCHMARK_CAPTURE(ChannelDelay, name##_1m, carriage, 1048576)  \
      ->Iterations(1)                                            \
      ->Unit(benchmark::kMillisecond)
KESTRIN_DELAY(shell, Carriage::kShell);
KESTRIN_DELAY(bare_user_message, Carriage::kBareUserMessage);
KESTRIN_DELAY(bare_user_message_batch, Carriage::kBareUserMessageBatch);
KESTRIN_DELAY(base64_pull, Carriage::kBase64Pull);
KESTRIN_DELAY(scheme_fetch, Carriage::kFetch);
KESTRIN_DELAY(evaluate_base64, Carriage::kEvaluate);
KESTRIN_DELAY(evaluate_batch, Carriage::kEvaluateBatch);

#define KESTRIN_THROUGHPUT(name, carriage)                               \
  BENCHMARK_CAPTURE(ChannelThroughput, name##_64k, carriage, 65536, 300) \
      ->Iterations(1)                                                    \
      ->Unit(benchmark::kMillisecond);                                   \
  BENCHMARK_CAPTURE(ChannelThroughput, name##_1m, carriage, 1048576, 40) \
      ->Iterations(1)                                                    \
      ->Unit(benchmark::kMillisecond)
KESTRIN_THROUGHPUT(shell, Carriage::kShell);
KESTRIN_THROUGHPUT(bare_user_message, Carriage::kBareUserMessage);
KESTRIN_THROUGHPUT(bare_user_message_batch, Carriage::kBareUserMessageBatch);
KESTRIN_THROUGHPUT(base64_pull, Carriage::kBase64Pull);
KESTRIN_THROUGHPUT(scheme_fetch, Carriage::kFetch);
KESTRIN_THROUGHPUT(evaluate_base64, Carriage::kEvaluate);
KESTRIN_THROUGHPUT(evaluate_batch, Carriage::kEvaluateBatch);

}  // namespace
}  // namespace kestrin::shell
