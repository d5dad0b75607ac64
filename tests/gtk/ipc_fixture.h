#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include "context/grants.h"
#include "fixture.h"
#include "shell/gtk/native.h"
#include "shell/ipc.h"
#include "trusted_context.h"

namespace kestrin::shell::testing {

// Header only: the test binary builds every *_test.cpp with fixture.cpp alone.
// A shell with the page IPC and the program's real grants (the web application at
// https://app.kestrin.test); calls go to handler. Pages at any URL come from load_page, and
// kestrin-test://evil/<path> serves foreign frames from foreign_pages.
class IpcShellTest : public ShellTest {
 protected:
  void SetUp() override;

  // The window's main frame shows html as if loaded from base_url; waits until it loaded.
  bool load_page(Window& window, const std::string& html, const std::string& base_url);
  std::shared_ptr<Window> open_page(const std::string& label, const std::string& html,
                                    const std::string& base_url,
                                    const std::string& initialization_script = "");

  InvokeHandler handler;
  std::map<std::string, std::string> foreign_pages;
  // Set before SetUp to load the web-process extension from there; empty: the build's.
  std::string web_extension_folder;
};

inline void IpcShellTest::SetUp() {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  auto context = trusted_test_context();
  ASSERT_TRUE(context) << context.error();

  char program[] = "kestrin_gtk_tests";
  char* argv[] = {program, nullptr};
  AppBuilder builder;
  builder.args(1, argv)
      .feature(ipc_feature([this](Invoke& call) { return handler && handler(call); }))
      .asset_loader([](std::string_view path) -> Result<context::AssetStore::Asset> {
        if (const auto* page = test_page(path)) return *page;
        return make_error("asset not found: " + std::string(path));
      });
  if (!web_extension_folder.empty()) builder.web_extension_folder(web_extension_folder);
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  app_ = std::move(*built);

  webkit_web_context_register_uri_scheme(
      gtk::native_web_context(*app_), "kestrin-test",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<IpcShellTest*>(data);
        const std::string path = webkit_uri_scheme_request_get_path(request);
        const auto it = self->foreign_pages.find(path);
        const std::string body = it == self->foreign_pages.end() ? "" : it->second;
        GInputStream* stream = g_memory_input_stream_new_from_data(
            g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                         "text/html");
        g_object_unref(stream);
      },
      this, nullptr);
  // Secure, so that https pages may frame it.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(gtk::native_web_context(*app_)), "kestrin-test");
}

inline bool IpcShellTest::load_page(Window& window, const std::string& html,
                                    const std::string& base_url) {
  bool loaded = false;
  if (!window.webview()
           .set_navigation_completed_handler(
               [&loaded](const NavigationCompleted& completed) { loaded = completed.success; })
           .ok()) {
    return false;
  }
  webkit_web_view_load_html(gtk::native_web_view(window.webview()), html.c_str(), base_url.c_str());
  const bool done = run_until([&] { return loaded; });
  (void)window.webview().set_navigation_completed_handler(nullptr);
  return done;
}

inline std::shared_ptr<Window> IpcShellTest::open_page(const std::string& label,
                                                       const std::string& html,
                                                       const std::string& base_url,
                                                       const std::string& initialization_script) {
  WindowOptions options;
  options.label = label;
  options.inner_size = {480, 320};
  options.url = "index.html";
  options.initialization_script = initialization_script;
  auto window = open(options);
  if (!window) return nullptr;
  if (!load_page(*window, html, base_url)) {
    ADD_FAILURE() << "the page at " << base_url << " did not load";
    return nullptr;
  }
  return window;
}

}  // namespace kestrin::shell::testing
