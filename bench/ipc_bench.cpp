// Page IPC on the real engine (needs an X display: run it under scripts/test's gui_session).
// Each figure is measured inside the page with performance.now(); the benchmarks report them
// as counters: invoke round trips against a bare script message handler with reply, and page
// channel delivery against the two carriages a page has without the shell's relay (a custom-
// scheme fetch per message, evaluate-script with a base64 literal).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message of size bytes whose first 8 hold the send time (epoch ms, a double; the page reads
// Date.now(), the one clock it shares with this process, in whole milliseconds).
std::vector<std::uint8_t> stamped(std::size_t size) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 8), 0x5A);
  const double now = epoch_ms();
  std::memcpy(bytes.data(), &now, 8);
  return bytes;
}

// The page side of every delivery test: window.deliver(buffer) records the delay.
constexpr const char* kReceiver = R"JS(
window.stats = {delays: {}, count: 0, bytes: 0, last: 0};
window.deliver = (m) => {
  const now = Date.now();
  const sent = new DataView(m).getFloat64(0, true);
  (stats.delays[m.byteLength] = stats.delays[m.byteLength] || []).push(now - sent);
  stats.count++; stats.bytes += m.byteLength; stats.last = now;
};
window.report = () => {
  const out = {count: stats.count, bytes: stats.bytes, last: stats.last};
  for (const [size, d] of Object.entries(stats.delays)) {
    d.sort((a, b) => a - b);
    out[size] = {p50: d[d.length >> 1], p99: d[Math.min(d.length - 1, Math.floor(d.length * 0.99))]};
  }
  stats.delays = {}; stats.count = 0; stats.bytes = 0;
  return JSON.stringify(out);
};
)JS";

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
    main = open("main");
    bare = open("bare");
    if (!main || !bare) return false;
    WebKitUserContentManager* content = gtk::native_user_content_manager(bare->webview());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) {
                       JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return gboolean(TRUE);
                     }),
                     nullptr);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const guint tick = g_timeout_add(
        5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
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
};

enum class Carriage { kRelay, kFetch, kEvaluate };

// How one message reaches window.deliver with each carriage.
struct Sender {
  Harness& h;
  Carriage carriage;

  // Starts the page side.
  bool prepare() {
    if (carriage == Carriage::kRelay) {
      h.channel.reset();
      const auto answer =
          h.evaluate(*h.main,
                     "const c = new window.__KESTRIN_SHELL__.core.Channel(); c.onmessage = deliver;"
                     "await window.__KESTRIN_SHELL__.core.invoke('capture_start', {onData: c});"
                     "return 'ok'");
      return answer == "ok" && h.channel;
    }
    if (carriage == Carriage::kFetch) {
      // The page keeps one fetch waiting, as a page would poll its messages.
      return h.evaluate(
                 *h.main,
                 "if (!window.fetching) { window.fetching = true; (async () => {"
                 "  for (;;) { const r = await fetch('kestrin-bench://next', {method: 'POST'});"
                 "    deliver(await r.arrayBuffer()); } })(); }"
                 "return 'ok'") == "ok";
    }
    return true;
  }
  // From any thread.
  void send(std::vector<std::uint8_t> bytes) {
    if (carriage == Carriage::kRelay) {
      (void)h.channel->send(bytes);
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
      webkit_web_view_evaluate_javascript(gtk::native_web_view(h.main->webview()), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
};

nlohmann::json page_report(Harness& h) {
  return nlohmann::json::parse(h.evaluate(*h.main, "return report()"), nullptr, false);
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

// 64 KiB at 60 a second with 7,681 bytes at 50 a second, for 3 s: the delay from the send to
// the page's handler.
void ChannelMixedDelay(benchmark::State& state, Carriage carriage) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  Sender sender{*h, carriage};
  if (!sender.prepare()) return state.SkipWithError("the page side did not start");
  for (auto _ : state) {
    page_report(*h);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      int video = 0, audio = 0;
      while (std::chrono::steady_clock::now() - start < 3s) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= video * 1s / 60) {
          sender.send(stamped(65536));
          ++video;
        }
        if (elapsed >= audio * 1s / 50) {
          sender.send(stamped(7681));
          ++audio;
        }
        std::this_thread::sleep_for(200us);
      }
      done = true;
    });
    h->run_until([&] { return done.load(); }, 10s);
    feeder.join();
    h->run_until([] { return false; }, 300ms);
    auto r = page_report(*h);
    if (r.is_discarded() || !r.contains("65536") || !r.contains("7681")) {
      return state.SkipWithError("no messages arrived");
    }
    state.counters["64k_p50_ms"] = r["65536"]["p50"].get<double>();
    state.counters["64k_p99_ms"] = r["65536"]["p99"].get<double>();
    state.counters["7681_p50_ms"] = r["7681"]["p50"].get<double>();
    state.counters["7681_p99_ms"] = r["7681"]["p99"].get<double>();
  }
}

// Back to back: MB per second from the first send to the last arrival, and CPU time per MB of
// every process involved.
void ChannelThroughput(benchmark::State& state, Carriage carriage, std::size_t size, int count) {
  Harness* h = Harness::get();
  if (!h) return state.SkipWithError("no X display or no shell");
  Sender sender{*h, carriage};
  if (!sender.prepare()) return state.SkipWithError("the page side did not start");
  for (auto _ : state) {
    page_report(*h);
    const double cpu_before = cpu_seconds();
    const double start = epoch_ms();
    std::thread feeder([&] {
      for (int i = 0; i < count; ++i) sender.send(stamped(size));
    });
    feeder.join();
    h->run_until(
        [&] {
          auto arrived = h->evaluate(*h->main, "return String(stats.count)");
          return arrived == std::to_string(count);
        },
        60s);
    const double cpu = cpu_seconds() - cpu_before;
    auto r = page_report(*h);
    if (r.is_discarded() || r["count"].get<int>() != count) {
      return state.SkipWithError("messages were lost");
    }
    const double megabytes = static_cast<double>(size) * count / 1e6;
    state.counters["MB_per_s"] = megabytes / ((r["last"].get<double>() - start) / 1000);
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / megabytes;
  }
}

BENCHMARK_CAPTURE(InvokeRoundTrip, bare_handler_floor, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InvokeRoundTrip, shell_invoke, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelMixedDelay, relay, Carriage::kRelay)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelMixedDelay, scheme_fetch, Carriage::kFetch)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelMixedDelay, evaluate_base64, Carriage::kEvaluate)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, relay_64k, Carriage::kRelay, 65536, 300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, relay_1m, Carriage::kRelay, 1048576, 40)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, scheme_fetch_64k, Carriage::kFetch, 65536, 300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, scheme_fetch_1m, Carriage::kFetch, 1048576, 40)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, evaluate_base64_64k, Carriage::kEvaluate, 65536, 300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChannelThroughput, evaluate_base64_1m, Carriage::kEvaluate, 1048576, 40)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrin::shell
