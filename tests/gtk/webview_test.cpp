#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "shell/gtk/local_scheme.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

using std::chrono::milliseconds;

WindowOptions page_window(std::string url) {
  WindowOptions options;
  options.label = "main";
  options.inner_size = {480, 320};
  options.url = std::move(url);
  return options;
}

using WebViewTest = ShellTest;

TEST_F(WebViewTest, InitialisationScriptRunsInTheMainFrameOnlyBeforePageScripts) {
  auto options = page_window("frames.html");
  options.initialization_script = "window.initRuns = (window.initRuns || 0) + 1;";
  auto window = open(options);
  ASSERT_TRUE(window);
  const std::string report =
      "const child = document.getElementById('child').contentWindow;"
      "return [window.initRuns, window.seenAtStart, child.initRuns === undefined,"
      "        child.seenAtStart].join(',');";
  EXPECT_EQ(evaluate(*window, report), "1,1,true,0");

  // Again on every new document of the main frame.
  bool loaded = false;
  ASSERT_TRUE(
      window->webview()
          .set_navigation_completed_handler([&](const NavigationCompleted&) { loaded = true; })
          .ok());
  ASSERT_TRUE(window->webview().navigate("frames.html?again").ok());
  ASSERT_TRUE(run_until([&] { return loaded; }));
  EXPECT_EQ(evaluate(*window, report), "1,1,true,0");
}

TEST_F(WebViewTest, LocalOriginServesAssetsAnd404sUnknownPaths) {
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  EXPECT_EQ(evaluate(*window,
                     "const known = await fetch('data.json');"
                     "const unknown = await fetch('/missing.js');"
                     "return [known.status, known.headers.get('content-type'),"
                     "        (await known.json()).served, unknown.status].join(',');"),
            "200,application/json,true,404");
  // A secure context, as the page API and media devices need.
  EXPECT_EQ(evaluate(*window, "return String(window.isSecureContext)"), "true");
}

TEST(LocalOriginTest, AnswersByHostMethodAndPath) {
  const AssetLoader loader = [](std::string_view path) -> Result<context::AssetStore::Asset> {
    if (const auto* page = test_page(path)) return *page;
    return make_error("asset not found");
  };
  struct Case {
    const char* uri;
    const char* method;
    int status;
  };
  const Case cases[] = {
      {"kestrin-app://localhost/index.html", "GET", 200},
      {"kestrin-app://localhost/index.html?next=x#y", "GET", 200},
      {"kestrin-app://localhost/sub/../index.html", "GET", 200},  // dot segments resolved
      {"kestrin-app://localhost/missing.html", "GET", 404},
      {"kestrin-app://localhost/", "GET", 404},
      {"kestrin-app://elsewhere/index.html", "GET", 404},
      {"kestrin-app://localhost:8080/index.html", "GET", 200},
      {"https://localhost/index.html", "GET", 404},
      {"kestrin-app://localhost/index.html", "POST", 405},
  };
  for (const Case& c : cases) {
    const auto reply = gtk::respond_local(c.uri, c.method, loader);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.uri;
  }
  const auto page = gtk::respond_local("kestrin-app://localhost/data.json", "GET", loader);
  EXPECT_EQ(page.mime_type, "application/json");
  EXPECT_EQ(page.body, "{\"served\":true}");
}

TEST_F(WebViewTest, NavigationGuardRefusesTopLevelNavigationsButNotSubframes) {
  std::vector<std::string> asked;
  auto options = page_window("frames.html");
  options.navigation_guard = [&](const url::Url& url) {
    asked.push_back(url.href());
    return url.pathname() != "/other.html" && url.scheme() != "mailto";
  };
  auto window = open(options);
  ASSERT_TRUE(window);
  // The page and nothing of its subframe.
  EXPECT_EQ(asked, std::vector<std::string>{"kestrin-app://localhost/frames.html"});

  std::vector<LoadFailure> failures;
  ASSERT_TRUE(window->webview()
                  .set_load_failed_handler([&](const LoadFailure& f) { failures.push_back(f); })
                  .ok());
  // A subframe may go where the main frame may not.
  EXPECT_EQ(
      evaluate(*window,
               "const child = document.getElementById('child');"
               "await new Promise(done => { child.onload = done; child.src = 'other.html'; });"
               "return child.contentDocument.title"),
      "other");
  EXPECT_EQ(asked.size(), 1u);

  evaluate(*window, "location.href = 'other.html'; return 1");
  ASSERT_TRUE(run_until([&] { return !failures.empty(); }));
  EXPECT_EQ(asked.back(), "kestrin-app://localhost/other.html");
  EXPECT_TRUE(failures.back().cancelled);
  run_for(milliseconds(200));
  EXPECT_EQ(window->webview().url().value_or(""), "kestrin-app://localhost/frames.html");
  EXPECT_EQ(evaluate(*window, "return document.title"), "");  // still the page, no error page

  // A scheme the engine cannot show is put to the guard as well.
  failures.clear();
  evaluate(*window, "location.href = 'mailto:someone@example.com'; return 1");
  ASSERT_TRUE(run_until([&] { return !failures.empty(); }));
  EXPECT_EQ(asked.back(), "mailto:someone@example.com");
  EXPECT_TRUE(failures.back().cancelled);

  // Allowed navigations go on.
  bool loaded = false;
  ASSERT_TRUE(window->webview()
                  .set_navigation_completed_handler(
                      [&](const NavigationCompleted& done) { loaded = done.success; })
                  .ok());
  evaluate(*window, "location.href = 'index.html'; return 1");
  ASSERT_TRUE(run_until([&] { return loaded; }));
  EXPECT_EQ(asked.back(), "kestrin-app://localhost/index.html");
  EXPECT_EQ(window->webview().url().value_or(""), "kestrin-app://localhost/index.html");
}

TEST_F(WebViewTest, FailedLoadOfAnAllowedPageIsReportedAsAFailure) {
  auto options = page_window("index.html");
  options.navigation_guard = [](const url::Url&) { return true; };
  auto window = open(options);
  ASSERT_TRUE(window);
  std::vector<LoadFailure> failures;
  ASSERT_TRUE(window->webview()
                  .set_load_failed_handler([&](const LoadFailure& f) { failures.push_back(f); })
                  .ok());
  ASSERT_TRUE(window->webview().navigate("https://no-such-host.invalid/page").ok());
  ASSERT_TRUE(run_until([&] { return !failures.empty(); }));
  EXPECT_EQ(failures.front().url, "https://no-such-host.invalid/page");
  EXPECT_FALSE(failures.front().cancelled);
  EXPECT_FALSE(failures.front().message.empty());
}

TEST_F(WebViewTest, NewWindowRequestsGoToTheHandlerAndOpenNoWindow) {
  std::vector<std::string> requested;
  auto options = page_window("index.html");
  options.new_window_handler = [&](const url::Url& url) { requested.push_back(url.href()); };
  auto window = open(options);
  ASSERT_TRUE(window);
  const guint toplevels = g_list_length(gtk_window_list_toplevels());

  evaluate(*window,
           "const link = document.createElement('a');"
           "link.href = 'https://example.com/elsewhere'; link.target = '_blank';"
           "document.body.appendChild(link); link.click(); return 1");
  ASSERT_TRUE(run_until([&] { return !requested.empty(); }));
  EXPECT_EQ(requested.front(), "https://example.com/elsewhere");
  EXPECT_EQ(evaluate(*window, "return String(window.open('other.html'))"), "null");
  ASSERT_TRUE(run_until([&] { return requested.size() == 2; }));
  EXPECT_EQ(requested.back(), "kestrin-app://localhost/other.html");

  run_for(milliseconds(200));
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels);
  EXPECT_EQ(window->webview().url().value_or(""), "kestrin-app://localhost/index.html");
}

TEST_F(WebViewTest, PermissionRequestsAreAnsweredByTheHandler) {
  std::vector<PermissionRequest> asked;
  PermissionAnswer answer = PermissionAnswer::kDeny;
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  webkit_settings_set_enable_mock_capture_devices(
      webkit_web_view_get_settings(gtk::native_web_view(window->webview())), TRUE);
  ASSERT_TRUE(window->webview()
                  .set_permission_handler([&](const PermissionRequest& request) {
                    asked.push_back(request);
                    return answer;
                  })
                  .ok());
  const std::string ask_microphone =
      "try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'granted'; }"
      "catch (e) { return e.name; }";
  EXPECT_EQ(evaluate(*window, ask_microphone), "NotAllowedError");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, PermissionKind::kMicrophone);
  EXPECT_EQ(asked[0].page_url, "kestrin-app://localhost/index.html");

  answer = PermissionAnswer::kAllow;
  asked.clear();
  EXPECT_EQ(evaluate(*window,
                     "try { await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
                     "      return 'granted'; } catch (e) { return e.name; }"),
            "granted");
  ASSERT_EQ(asked.size(), 2u);  // both kinds asked, both must be allowed
  EXPECT_EQ(asked[0].kind, PermissionKind::kMicrophone);
  EXPECT_EQ(asked[1].kind, PermissionKind::kCamera);
}

TEST_F(WebViewTest, GeolocationAndClipboardRequestsAreNamedAndRefused) {
  std::vector<PermissionKind> asked;
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->webview()
                  .set_permission_handler([&](const PermissionRequest& request) {
                    asked.push_back(request.kind);
                    return PermissionAnswer::kDeny;
                  })
                  .ok());
  EXPECT_EQ(evaluate(*window,
                     "return await new Promise(done => navigator.geolocation.getCurrentPosition("
                     "    () => done('granted'), e => done('error ' + e.code)));"),
            "error 1");  // PERMISSION_DENIED
  EXPECT_EQ(evaluate(*window,
                     "try { await navigator.clipboard.readText(); return 'read'; }"
                     "catch (e) { return e.name; }"),
            "NotAllowedError");
  EXPECT_EQ(asked, (std::vector<PermissionKind>{PermissionKind::kGeolocation,
                                                PermissionKind::kClipboardRead}));
}

TEST_F(WebViewTest, FeatureSwitchesReachTheEngineOrSayTheyAreNotOffered) {
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  WebKitSettings* settings = webkit_web_view_get_settings(gtk::native_web_view(window->webview()));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  ASSERT_TRUE(window->webview().set_feature(WebViewFeature::kDevTools, true).ok());
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
  ASSERT_TRUE(window->webview().set_feature(WebViewFeature::kDevTools, false).ok());
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));

  ASSERT_TRUE(window->webview().set_feature(WebViewFeature::kSwipeNavigation, true).ok());
  EXPECT_TRUE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));
  ASSERT_TRUE(window->webview().set_feature(WebViewFeature::kSwipeNavigation, false).ok());
  EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));

  for (auto feature : {WebViewFeature::kPasswordAutosave, WebViewFeature::kGeneralAutofill,
                       WebViewFeature::kZoomControl, WebViewFeature::kStatusBar,
                       WebViewFeature::kPinchZoom, WebViewFeature::kBrowserAcceleratorKeys}) {
    const auto set = window->webview().set_feature(feature, false);
    ASSERT_FALSE(set.ok()) << static_cast<int>(feature);
    EXPECT_EQ(set.error(), "web view: not offered by this engine");
  }
}

TEST_F(WebViewTest, TheWindowFollowsThePageIntoFullScreenAndOut) {
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(
      run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::native_window(*window))); }));
  std::vector<bool> changes;
  ASSERT_TRUE(
      window->webview().set_fullscreen_handler([&](bool on) { changes.push_back(on); }).ok());

  evaluate(*window, "await document.documentElement.requestFullscreen(); return 1");
  ASSERT_TRUE(run_until([&] { return window->is_fullscreen().value_or(false); }));
  EXPECT_EQ(changes, std::vector<bool>{true});

  evaluate(*window, "await document.exitFullscreen(); return 1");
  ASSERT_TRUE(run_until([&] { return !window->is_fullscreen().value_or(true); }));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  // The engine ends its own transition a moment later, on a timer that outlives a web view
  // destroyed before it fires.
  run_for(milliseconds(500));
}

TEST_F(WebViewTest, MemoryLevelFollowsTheLowestAskedFor) {
  auto window = open(page_window("index.html"));
  ASSERT_TRUE(window);
  WebKitWebContext* context = gtk::native_web_context(*app_);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_WEB_BROWSER);
  ASSERT_TRUE(window->webview().set_memory_level(MemoryLevel::kLow).ok());
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  ASSERT_TRUE(window->webview().set_memory_level(MemoryLevel::kNormal).ok());
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_WEB_BROWSER);

  // A destroyed window asks for nothing any more.
  ASSERT_TRUE(window->webview().set_memory_level(MemoryLevel::kLow).ok());
  gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_WEB_BROWSER);
}

}  // namespace
}  // namespace kestrin::shell::testing
