#include "fixture.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "shell/gtk/app.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

using Asset = context::AssetStore::Asset;

const std::map<std::string, Asset, std::less<>>& pages() {
  static const std::map<std::string, Asset, std::less<>> served = {
      {"/index.html",
       {"text/html",
        "<!doctype html><title>index</title><body style='background:#234'>"
        "<h1 style='color:#fff'>Local page</h1></body>"}},
      {"/other.html", {"text/html", "<!doctype html><title>other</title><p>other</p>"}},
      // Records what the initialisation script had done by the time the page's own first
      // script ran, in the main frame and in a same-origin subframe.
      {"/frames.html",
       {"text/html",
        "<!doctype html><script>window.seenAtStart = window.initRuns || 0;</script>"
        "<iframe id=child src='child.html'></iframe>"}},
      {"/child.html",
       {"text/html",
        "<!doctype html><script>window.seenAtStart = window.initRuns || 0;</script>"
        "<p>child</p>"}},
      {"/data.json", {"application/json", "{\"served\":true}"}},
  };
  return served;
}

}  // namespace

context::AppContext test_context() {
  context::AppContext context;
  context.config.product_name = "Kestrin test";
  context.config.version = "0.0.0";
  context.config.identifier = "com.kestrin.desktop.test";
  return context;
}

const Asset* test_page(std::string_view path) {
  const auto it = pages().find(path);
  return it == pages().end() ? nullptr : &it->second;
}

void ShellTest::SetUp() {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  char program[] = "kestrin_gtk_tests";
  char* argv[] = {program, nullptr};
  auto built = AppBuilder()
                   .args(1, argv)
                   .asset_loader([](std::string_view path) -> Result<Asset> {
                     if (const Asset* page = test_page(path)) return *page;
                     return make_error("asset not found: " + std::string(path));
                   })
                   .build(test_context());
  ASSERT_TRUE(built) << built.error();
  app_ = std::move(*built);
}

void ShellTest::TearDown() {
  if (!app_) return;
  auto& state = static_cast<gtk::GtkApp&>(*app_).loop_state();
  if (state.fatal) {
    try {
      std::rethrow_exception(state.fatal);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a callback stopped with: " << e.what();
    }
  }
  app_.reset();
}

bool ShellTest::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so the deadline is seen while nothing happens.
  const guint tick = g_timeout_add(
      20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(tick);
  return reached;
}

void ShellTest::run_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  run_until([&] { return std::chrono::steady_clock::now() >= until; }, time * 2);
}

std::shared_ptr<Window> ShellTest::open(WindowOptions options) {
  auto created = app_->create_window(std::move(options));
  EXPECT_TRUE(created) << created.error();
  if (!created) return nullptr;
  auto window = *created;
  bool loaded = false;
  EXPECT_TRUE(
      window->webview()
          .set_navigation_completed_handler(
              [&loaded](const NavigationCompleted& completed) { loaded = completed.success; })
          .ok());
  EXPECT_TRUE(run_until([&] { return loaded; })) << "the first page did not load";
  EXPECT_TRUE(window->webview().set_navigation_completed_handler(nullptr).ok());
  return window;
}

std::string ShellTest::evaluate(Window& window, const std::string& body, const char* world) {
  struct Outcome {
    std::optional<std::string> text;
  };
  WebKitWebView* view = gtk::native_web_view(window.webview());
  if (!view) return "error: no web view";
  // Left to the engine when the call times out, since its answer may still come.
  auto* outcome = new Outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          outcome->text = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(value);
        outcome->text = text ? text : "";
        g_free(text);
        g_object_unref(value);
      },
      outcome);
  if (!run_until([&] { return outcome->text.has_value(); })) return "error: timed out";
  std::string text = std::move(*outcome->text);
  delete outcome;
  return text;
}

}  // namespace kestrin::shell::testing
