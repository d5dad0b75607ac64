// Page IPC on the real engine (needs an X display: run it under scripts/test's gui_session).
// Invoke round trips are timed inside the page against a bare script message handler with
// reply. Page channel delivery is timed on this process's steady clock alone: each message
// carries its sequence number, the page's handler posts that number straight back over a
// plain script message handler, and the delay is the time from the native send to that
// acknowledgement (so it includes the short trip back, about half a bare round trip). Both
// windows are shown side by side and each run checks that its page is not hidden, so the
// engine does not throttle it. The shell's page channel is compared, in one run, with the
// carriages a page has without the shell: the same base64 batch answering a waiting message
// on a bare page (the cost of the shell's relay and frame routing), a custom-scheme fetch per
// message, evaluate-script with a base64 literal per message, and evaluate-script with one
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
#include <vector>

#include "context/grants.h"
#include "shell/app.h"
#include "shell/gtk/native.h"
#include "shell/ipc.h"

namespace kestrin::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage = "<!doctype html><title>bench</title><p>bench</p>";

// User and system time of this process and the engine's processes it started, in seconds.
double cpu_seconds() {
  const long ticks = sysconf(_SC_CLK_TCK);
  double total = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    if (f.size() < 13) continue;
    const std::string pid = entry.path().filename();
    if (pid != self && f[1] != self) continue;  // f[1]: the parent's pid
    total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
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

// The shell's carriage without its relay, on the bare page: the page keeps one message with
// reply waiting; the answer is every queued message in one base64 batch.
class Base64Pull {
 public:
  void attach(WebKitUserContentManager* content, App* app) {
    app_ = app;
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchPull",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchPull",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
                       auto* self = static_cast<Base64Pull*>(data);
                       webkit_script_message_reply_ref(reply);
                       if (self->pull_) webkit_script_message_reply_unref(self->pull_);
                       self->pull_ = reply;
                       // The answer is made in the message's context: keep it.
                       JSCContext* context = jsc_value_get_context(value);
                       g_object_ref(context);
                       if (self->context_) g_object_unref(self->context_);
                       self->context_ = context;
                       self->flush();
                       return gboolean(TRUE);
                     }),
                     this);
  }
  // From any thread.
  void send(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    if (queue_.add(channel, bytes)) (void)app_->post([this] { flush(); });
  }

 private:
  void flush() {
    if (!pull_) return;
    const std::vector<std::uint8_t> batch = queue_.take();
    if (batch.empty()) return;
    gchar* text = g_base64_encode(batch.data(), batch.size());
    JSCValue* value = jsc_value_new_string(context_, text);
    g_free(text);
    webkit_script_message_reply_return_value(std::exchange(pull_, nullptr), value);
    g_object_unref(value);
  }

  App* app_ = nullptr;
  BatchQueue queue_;
  WebKitScriptMessageReply* pull_ = nullptr;  // main thread
  JSCContext* context_ = nullptr;
};

// Evaluate-script with one batch in flight at a time: every queued message as one base64
// batch, the next batch once the page has run the last.
class Base64Push {
 public:
  void attach(WebKitWebView* view, App* app) {
    view_ = view;
    app_ = app;
  }
  // From any thread.
  void send(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    if (queue_.add(channel, bytes)) (void)app_->post([this] { flush(); });
  }

 private:
  void flush() {
    if (in_flight_) return;
    const std::vector<std::uint8_t> batch = queue_.take();
    if (batch.empty()) return;
    gchar* text = g_base64_encode(batch.data(), batch.size());
    std::string script = "deliverBatch('";
    script += text;
    script += "')";
    g_free(text);
    in_flight_ = true;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          auto* self = static_cast<Base64Push*>(data);
          self->in_flight_ = false;
          self->flush();
        },
        this);
  }

  WebKitWebView* view_ = nullptr;
  App* app_ = nullptr;
  BatchQueue queue_;
  bool in_flight_ = false;  // main thread
};

class Harness {
 public:
  static Harness* get() {
    static std::unique_ptr<Harness> harness = [] {
      if (!std::getenv("DISPLAY")) return std::unique_ptr<Harness>();
      auto h = std::make_unique<Harness>();
      if (!h->start()) return std::unique_ptr<Harness>();
      return h;
    }();
    return harness.get();
  }

  bool start() {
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
    auto built = AppBuilder()
                     .args(1, argv)
                     .feature(ipc_feature([this](Invoke& call) {
                       if (call.command == "capture_start") {
                         if (auto c = call.channel("onData")) channel = *c;
                       }
                       call.resolve("null");
                       return true;
                     }))
                     .asset_loader([](std::string_view) -> Result<context::AssetStore::Asset> {
                       return context::AssetStore::Asset{"text/html", kPage};
                     })
                     .build(std::move(context));
    if (!built) return false;
    app = std::move(*built);
    register_fetch_scheme();
    // Side by side, so that neither covers the other.
    main = open("main");
    bare = open("bare");
    if (!main || !bare) return false;
    gtk_window_move(gtk::native_window(*main), 0, 0);
    gtk_window_move(gtk::native_window(*bare), 400, 0);
    WebKitUserContentManager* bare_content = gtk::native_user_content_manager(bare->webview());
    webkit_user_content_manager_register_script_message_handler_with_reply(bare_content, "bare",
                                                                           nullptr);
    g_signal_connect(bare_content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) {
                       JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return gboolean(TRUE);
                     }),
                     nullptr);
    pull.attach(bare_content, app.get());
    push.attach(gtk::native_web_view(bare->webview()), app.get());
    for (Window* window : {main.get(), bare.get()}) {
      WebKitUserContentManager* content = gtk::native_user_content_manager(window->webview());
      webkit_user_content_manager_register_script_message_handler(content, "benchAck");
      g_signal_connect(
          content, "script-message-received::benchAck",
          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            static_cast<Harness*>(data)->deliveries.acknowledged(
                static_cast<std::uint32_t>(jsc_value_to_double(value)));
          }),
          this);
    }
    return evaluate(*main, std::string(kReceiver) + "return 'ok'") == "ok" &&
           evaluate(*bare, std::string(kReceiver) + "return 'ok'") == "ok";
  }

  std::shared_ptr<Window> open(const std::string& label) {
    WindowOptions options;
    options.label = label;
    options.inner_size = {320, 200};
    options.url = "index.html";
    auto created = app->create_window(options);
    if (!created) return nullptr;
    bool loaded = false;
    (void)(*created)->webview().set_navigation_completed_handler(
        [&](const NavigationCompleted& c) { loaded = c.success; });
    run_until([&] { return loaded; }, 20s);
    (void)(*created)->webview().set_navigation_completed_handler(nullptr);
    return loaded ? *created : nullptr;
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

  std::string evaluate(Window& window, const std::string& body) {
    struct Outcome {
      std::optional<std::string> text;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* keep = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_call_async_javascript_function(
        gtk::native_web_view(window.webview()), body.c_str(), static_cast<gssize>(body.size()),
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            (*held)->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            (*held)->text = std::string("error: ") + (error ? error->message : "");
            if (error) g_error_free(error);
          }
          delete held;
        },
        keep);
    run_until([&] { return outcome->text.has_value(); }, 120s);
    return outcome->text.value_or("error: timed out");
  }

  // The custom-scheme baseline: the page fetches kestrin-bench://next, answered with the next
  // queued message (held until there is one).
  void register_fetch_scheme() {
    WebKitWebContext* context = gtk::native_web_context(*app);
    webkit_web_context_register_uri_scheme(
        context, "kestrin-bench",
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* self = static_cast<Harness*>(data);
          self->fetches.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
          self->serve_fetches();
        },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kestrin-bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrin-bench");
  }
  void serve_fetches() {
    while (!fetches.empty() && !fetch_queue.empty()) {
      auto bytes = std::move(fetch_queue.front());
      fetch_queue.pop_front();
      WebKitURISchemeRequest* request = fetches.front();
      fetches.pop_front();
      const auto size = static_cast<gssize>(bytes.size());
      auto* copy = g_memdup2(bytes.data(), bytes.size());
      GInputStream* stream = g_memory_input_stream_new_from_data(copy, size, g_free);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
    }
  }

  std::unique_ptr<App> app;
  std::shared_ptr<Window> main;
  std::shared_ptr<Window> bare;
  std::shared_ptr<PageChannel> channel;
  std::deque<WebKitURISchemeRequest*> fetches;
  std::deque<std::vector<std::uint8_t>> fetch_queue;
  Base64Pull pull;
  Base64Push push;
  Deliveries deliveries;
};

enum class Carriage { kShell, kBase64Pull, kFetch, kEvaluate, kEvaluateBatch };

// How one message reaches window.deliver with each carriage.
struct Sender {
  Harness& h;
  Carriage carriage;

  bool shell() const { return carriage == Carriage::kShell; }
  Window& page() const { return shell() ? *h.main : *h.bare; }

  // Starts the page side; the page's visibility state, or an error text.
  std::string prepare() {
    std::string answer = "ok";
    if (carriage == Carriage::kShell) {
      h.channel.reset();
      answer =
          h.evaluate(*h.main,
                     "const c = new window.__KESTRIN_SHELL__.core.Channel(); c.onmessage = deliver;"
                     "await window.__KESTRIN_SHELL__.core.invoke('capture_start', {onData: c});"
                     "return 'ok'");
      if (!h.channel) return "no channel: " + answer;
    } else if (carriage == Carriage::kFetch) {
      // The page keeps one fetch waiting, as a page would poll its messages.
      answer =
          h.evaluate(*h.bare,
                     "if (!window.fetching) { window.fetching = true; (async () => {"
                     "  for (;;) { const r = await fetch('kestrin-bench://next', {method: 'POST'});"
                     "    deliver(await r.arrayBuffer()); } })(); }"
                     "return 'ok'");
    } else if (carriage == Carriage::kBase64Pull) {
      answer = h.evaluate(
          *h.bare,
          "if (!window.pulling) { window.pulling = true; (async () => {"
          "  for (;;) { const text = await window.webkit.messageHandlers.benchPull.postMessage(0);"
          "    const batch = Uint8Array.fromBase64(text).buffer; const view = new DataView(batch);"
          "    for (let at = 0; at + 8 <= batch.byteLength;) {"
          "      const length = view.getUint32(at + 4, true); at += 8;"
          "      deliver(batch.slice(at, at + length)); at += length; } } })(); }"
          "return 'ok'");
    }
    if (answer != "ok") return answer;
    const auto state = nlohmann::json::parse(h.evaluate(page(), "return report()"), nullptr, false);
    if (state.is_discarded() || state["hidden"] != false) return "the page is hidden";
    return "ok";
  }
  // From any thread.
  void send(std::vector<std::uint8_t> bytes) {
    if (shell()) {
      (void)h.channel->send(bytes);
      return;
    }
    if (carriage == Carriage::kBase64Pull) {
      h.pull.send(1, bytes);
      return;
    }
    if (carriage == Carriage::kEvaluateBatch) {
      h.push.send(1, bytes);
      return;
    }
    auto message = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    (void)h.app->post([this, message] {
      if (carriage == Carriage::kFetch) {
        h.fetch_queue.push_back(std::move(*message));
        h.serve_fetches();
        return;
      }
      gchar* text = g_base64_encode(message->data(), message->size());
      std::string script = "deliver(Uint8Array.fromBase64('";
      script += text;
      script += "').buffer)";
      g_free(text);
      webkit_web_view_evaluate_javascript(gtk::native_web_view(h.bare->webview()), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
};

// A message of size bytes carrying its sequence number.
std::vector<std::uint8_t> numbered(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 4), 0x5A);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return bytes;
}

void InvokeRoundTrip(benchmark::State& state, bool bare) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  const std::string call = bare ? "window.webkit.messageHandlers.bare.postMessage({})"
                                : "window.__KESTRIN_SHELL__.core.invoke('trim_memory', {})";
  const std::string script =
      "for (let i = 0; i < 200; i++) await " + call +
      ";"
      // The engine's clocks tick in whole milliseconds: each sample is the mean of 20 calls.
      "const t = []; const start = performance.now();"
      "for (let i = 0; i < 300; i++) { const a = performance.now();"
      "  for (let j = 0; j < 20; j++) await " +
      call +
      ";"
      "  t.push((performance.now() - a) / 20); }"
      "const total = performance.now() - start; t.sort((a, b) => a - b);"
      "return JSON.stringify({p50: t[150], p99: t[297], rate: 6000 / total * 1000});";
  for (auto _ : state) {
    auto figures =
        nlohmann::json::parse(h->evaluate(bare ? *h->bare : *h->main, script), nullptr, false);
    if (figures.is_discarded()) return state.SkipWithError("the page gave no figures");
    state.counters["p50_ms"] = figures["p50"].get<double>();
    state.counters["p99_ms"] = figures["p99"].get<double>();
    state.counters["calls_per_s"] = figures["rate"].get<double>();
  }
}

// Live traffic for 5 s: video-sized messages at video_rate a second (video_min..video_max
// bytes, spread evenly by a fixed sequence) from one thread and 7,681-byte audio messages at
// 50 a second from another, as capture sends them.
struct Traffic {
  int video_rate;
  std::size_t video_min;
  std::size_t video_max;
};
constexpr std::size_t kAudioSize = 7681;

void ChannelDelay(benchmark::State& state, Carriage carriage, Traffic traffic) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  Sender sender{*h, carriage};
  if (const auto ready = sender.prepare(); ready != "ok") return state.SkipWithError(ready.c_str());
  constexpr auto kDuration = 5s;
  for (auto _ : state) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kDuration).count();
    const auto expected = static_cast<std::size_t>((traffic.video_rate + 50) * seconds);
    h->deliveries.reset(expected + 64);
    std::atomic<std::uint32_t> next_seq{0};
    std::atomic<int> running{traffic.video_rate > 0 ? 2 : 1};
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now() + 50ms;
    auto feed = [&](int rate, auto size_of) {
      for (int i = 0;; ++i) {
        const auto at = start + i * std::chrono::duration_cast<Clock::duration>(1s) / rate;
        if (at >= start + kDuration) break;
        std::this_thread::sleep_until(at);
        const std::uint32_t seq = next_seq++;
        if (seq >= expected + 64) break;
        const std::size_t size = size_of(i);
        h->deliveries.sending(seq, size);
        sender.send(numbered(seq, size));
      }
      --running;
    };
    std::thread video;
    if (traffic.video_rate > 0)
      video = std::thread(feed, traffic.video_rate, [&](int i) {
        const std::size_t span = traffic.video_max - traffic.video_min;
        // A fixed scatter over the range (golden-ratio steps), the same for every carriage.
        const double step = static_cast<double>(i) * 0.6180339887;
        return traffic.video_min +
               static_cast<std::size_t>((step - static_cast<double>(static_cast<long>(step))) *
                                        static_cast<double>(span));
      });
    std::thread audio(feed, 50, [](int) { return kAudioSize; });
    h->run_until([&] { return running.load() == 0; }, kDuration + 5s);
    if (video.joinable()) video.join();
    audio.join();
    const std::size_t sent = next_seq.load();
    h->run_until([&] { return h->deliveries.acked() >= sent; }, 5s);
    const double cpu = cpu_seconds() - cpu_before;
    if (h->deliveries.acked() != sent) return state.SkipWithError("messages were lost");
    const auto video_figures = h->deliveries.figures([](std::size_t s) { return s != kAudioSize; });
    const auto audio_figures = h->deliveries.figures([](std::size_t s) { return s == kAudioSize; });
    const auto all = h->deliveries.figures([](std::size_t) { return true; });
    if (video_figures.count) {
      state.counters["video_p50_ms"] = video_figures.p50;
      state.counters["video_p99_ms"] = video_figures.p99;
    }
    state.counters["audio_p50_ms"] = audio_figures.p50;
    state.counters["audio_p99_ms"] = audio_figures.p99;
    state.counters["all_p99_ms"] = all.p99;
    state.counters["max_ms"] = all.max;
    state.counters["cpu_pct"] = cpu / std::chrono::duration<double>(kDuration).count() * 100;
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
    h->run_until([&] { return h->deliveries.acked() == static_cast<std::size_t>(count); }, 60s);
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

BENCHMARK_CAPTURE(InvokeRoundTrip, bare_handler_floor, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InvokeRoundTrip, shell_invoke, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Audio alone, the floor of the delay; 64 KiB at 60 a second with audio; capture's own mix,
// 20-200 KiB at 30 a second with audio.
constexpr Traffic kAudioOnly{0, 0, 0};
constexpr Traffic k64kAt60{60, 65536, 65536};
constexpr Traffic kCaptureMix{30, 20 << 10, 200 << 10};
#define KESTRIN_DELAY(name, carriage)                                        \
  BENCHMARK_CAPTURE(ChannelDelay, name##_audio_only, carriage, kAudioOnly)   \
      ->Iterations(1)                                                        \
      ->Unit(benchmark::kMillisecond);                                       \
  BENCHMARK_CAPTURE(ChannelDelay, name##_64k_at_60, carriage, k64kAt60)      \
      ->Iterations(1)                                                        \
      ->Unit(benchmark::kMillisecond);                                       \
  BENCHMARK_CAPTURE(ChannelDelay, name##_capture_mix, carriage, kCaptureMix) \
      ->Iterations(1)                                                        \
      ->Unit(benchmark::kMillisecond)
KESTRIN_DELAY(shell, Carriage::kShell);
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
KESTRIN_THROUGHPUT(base64_pull, Carriage::kBase64Pull);
KESTRIN_THROUGHPUT(scheme_fetch, Carriage::kFetch);
KESTRIN_THROUGHPUT(evaluate_base64, Carriage::kEvaluate);
KESTRIN_THROUGHPUT(evaluate_batch, Carriage::kEvaluateBatch);

}  // namespace
}  // namespace kestrin::shell
