// The push-to-talk keys in a program of their own, driven by the end-to-end tests: the hook
// threads, the managed State, the global-shortcut feature and a main window whose page reports
// every kestrin-ptt and kestrin-key event it receives.
//
//   stdin:  "ptt <0|1> <key>"       set pttEnabled and pttKey, then apply_ptt
//           "keys <mute> <deafen>"  set_keys ("-" for none)
//   stdout: "ready <hook|hotkey> <main window id>" once the page has loaded
//           "applied ok" or "applied <error>", "keys true|false"
//           "ptt 1|0 <ns>", "key mute|deafen <ns>": an event the page received, with the
//           CLOCK_MONOTONIC time at which its report arrived
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "app/hooks.h"
#include "app/main_window.h"
#include "app/state.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "shell/app.h"
#include "shell/global_shortcut.h"
#include "shell/gtk/native.h"

namespace {

using namespace kestrin;

constexpr const char* kPage =
    "<!doctype html><title>hook probe</title><body>"
    "<script>"
    "const report = (text) => window.webkit.messageHandlers.probe.postMessage(text);"
    "addEventListener('kestrin-ptt', (e) => report('ptt ' + (e.detail.down ? 1 : 0)));"
    "addEventListener('kestrin-key', (e) => report('key ' + e.detail.what));"
    "</script></body>";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const long long arrived = monotonic_ns();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  say(std::string(text ? text : "") + " " + std::to_string(arrived));
  g_free(text);
}

void run_command(shell::App& app, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "ptt") {
    int enabled = 0;
    std::string key;
    words >> enabled >> key;
    {
      auto settings = app.managed().state<State>().settings.lock();
      settings->pttEnabled = enabled != 0;
      settings->pttKey = key;
    }
    const auto applied = apply_ptt(app);
    say(applied ? "applied ok" : "applied " + applied.error());
  } else if (verb == "keys") {
    std::string mute;
    std::string deafen;
    words >> mute >> deafen;
    const bool answer = set_keys(app, mute == "-" ? "" : mute, deafen == "-" ? "" : deafen);
    say(answer ? "keys true" : "keys false");
  }
}

Result<void> setup(shell::App& app) {
  const bool hook_ok = start_hooks(app);
  Settings settings = default_settings();
  app.managed().manage(std::make_unique<State>(settings, hook_ok));

  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = "hook probe";
  options.url = "index.html";
  auto window = app.create_window(std::move(options));
  if (!window) return std::move(window).take_error();
  auto handle = (*window)->native_handle();
  main_window_handle(app).store(handle.value_or(0));

  WebKitUserContentManager* content = shell::gtk::native_user_content_manager((*window)->webview());
  g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_report), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "probe");

  const std::string ready = std::string("ready ") + (hook_ok ? "hook" : "hotkey") + " " +
                            std::to_string(handle.value_or(0));
  (void)(*window)->webview().set_navigation_completed_handler(
      [ready](const shell::NavigationCompleted& completed) {
        if (completed.success) say(ready);
      });

  // Commands come from the test on standard input; the main thread carries them out.
  auto reader = Thread::start({"probe-stdin", 0}, [&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      (void)app.post([&app, line] { run_command(app, line); });
    }
    (void)app.post([&app] { app.exit(0); });
  });
  if (!reader) return std::move(reader).take_error();
  (void)new Thread(std::move(*reader));  // ends with the process
  return {};
}

int probe(int argc, char** argv) {
  context::AppContext context;
  context.config.product_name = "Kestrin hook probe";
  context.config.version = "0.0.0";
  context.config.identifier = "com.kestrin.desktop.hookprobe";
  auto built = shell::AppBuilder()
                   .args(argc, argv)
                   .feature(shell::global_shortcut_feature())
                   .asset_loader([](std::string_view path) -> Result<context::AssetStore::Asset> {
                     if (path == "/index.html")
                       return context::AssetStore::Asset{"text/html", kPage};
                     return make_error("asset not found: " + std::string(path));
                   })
                   .setup(setup)
                   .build(std::move(context));
  if (!built) fatal("hook probe: " + built.error());
  (*built)->run();
}

}  // namespace

int main(int argc, char** argv) {
  int code = kFatalExitCode;
  run_thread_body([&] { code = probe(argc, argv); });
  return code;
}
