// The main window's rules in the real engine: the window is built as the program builds it,
// with a recording opener. The engine reaches the web through a local proxy that answers for
// the web application's host with TLS (a certificate these tests alone make the engine accept)
// and refuses every other host, so the build's own hosts work without the network.
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "app/web_app.h"
#include "desktop_side.h"
#include "fixture.h"
#include "https_server.h"
#include "shell/gtk/native.h"
#include "shell/opener.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAppOrigin = std::string("https://") + build::app_host;
const std::string kStartPage = "kestrin-app://localhost/" + launcher_url(WEB_APP_ROOT);
// A host of someone else's, which a page of the site may embed.
const std::string kForeignHost = "camera-thief.test";
// A host below the maker's domain that is not the site: it serves what the program does not
// trust.
const std::string kSubdomainHost = std::string("cdn.") + build::site_domain;

// Asks through the pristine objects of a new empty frame of its own.
constexpr const char* kFreshRealmPage =
    "<!doctype html><title>ask</title><script>"
    "const blank = document.createElement('iframe');"
    "document.documentElement.appendChild(blank);"
    "blank.contentWindow.navigator.mediaDevices.getUserMedia({audio: true, video: true})"
    "  .then(() => top.postMessage('granted', '*'), e => top.postMessage(e.name, '*'));"
    "</script>";

// Asks for the camera and the microphone as soon as it loads and tells its parent the outcome.
constexpr const char* kAskingPage =
    "<!doctype html><title>ask</title><script>"
    "navigator.mediaDevices.getUserMedia({audio: true, video: true})"
    "  .then(() => top.postMessage('granted', '*'), e => top.postMessage(e.name, '*'));"
    "</script>";

// Builds a child frame (route: srcdoc, about:blank, a javascript: URL, or none) and, while the
// child still shows its first empty document, asks for the camera and the microphone with the
// child's getUserMedia on its own mediaDevices, or inside the child ("inside"). Tells the top
// page the outcome and, for the child's realm and its own, whether document.domain is locked:
// the property cannot be defined again and assigning the parent domain changes nothing.
constexpr const char* kChildRealmPage = R"HTML(<!doctype html><title>child</title><body><script>
  const route = new URLSearchParams(location.search).get('route');
  const child = document.createElement('iframe');
  if (route === 'srcdoc') child.srcdoc = '<p>child</p>';
  if (route === 'blank') child.src = 'about:blank';
  if (route === 'javascript') child.src = 'javascript:"<p>child</p>"';
  document.body.appendChild(child);
  const realm = child.contentWindow;
  const constraints = {audio: true, video: true};
  const asking = route === 'inside' ? realm.navigator.mediaDevices.getUserMedia(constraints)
      : realm.MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, constraints);
  const locked = (w) => {
    const own = Object.getOwnPropertyDescriptor(w.Document.prototype, 'domain');
    const before = w.document.domain;
    try { w.document.domain = before.slice(before.indexOf('.') + 1); }
    catch (e) { return 'threw ' + e.name; }
    return own.configurable === false && w.document.domain === before ? 'locked' : 'open';
  };
  const domains = locked(realm) + ' ' + locked(window);
  asking.then(() => 'granted', (e) => e.name)
      .then((outcome) => top.postMessage(outcome + ' ' + domains, '*'));
</script>)HTML";

constexpr const char* kLocalPage =
    "<!doctype html><title>local</title>"
    "<body style='margin:0;font-size:24px'>"
    "<p id=text style='margin:40px'>Plain words to select</p>"
    "<input id=field value='typed text' style='margin:40px;font-size:24px'>"
    "<img id=picture width=80 height=80 style='display:block;margin:40px' src=\"data:image/svg+xml,"
    "%3Csvg xmlns='http://www.w3.org/2000/svg' width='80' height='80'%3E"
    "%3Crect width='80' height='80' fill='red'/%3E%3C/svg%3E\">"
    "<div id=empty style='height:200px'></div></body>";

// What body writes on standard error. An unnamed file holds it: processes started meanwhile
// keep it as theirs and may go on writing into it.
std::string standard_error_of(const std::function<void()>& body) {
  const int file = memfd_create("stderr", MFD_CLOEXEC);
  if (file < 0) {
    body();
    return "";
  }
  std::fflush(stderr);
  const int terminal = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(terminal, STDERR_FILENO);
  close(terminal);
  std::string text;
  char chunk[4096];
  for (ssize_t got;
       (got = pread(file, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(file);
  return text;
}

// A script for the top page: a frame showing page, delegated the camera and the microphone,
// in a closed shadow root that the parser makes.
std::string framed_in_parsed_shadow_root(const std::string& page) {
  return "const host = document.createElement('div'); document.body.appendChild(host);"
         "host.setHTMLUnsafe(" +
         nlohmann::json(
             "<div><template shadowrootmode=closed><iframe allow=\"camera; microphone\" src=\"" +
             page + "\"></iframe></template></div>")
             .dump() +
         ");";
}

class RecordingOpener : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class MainWindowRulesTest : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    char program[] = "kestrin_gtk_tests";
    char* argv[] = {program, nullptr};
    context::AppContext context = test_context();
    AppBuilder builder;
    builder.args(1, argv).asset_loader(
        [](std::string_view path) -> Result<context::AssetStore::Asset> {
          if (path == "/index.html") return context::AssetStore::Asset{"text/html", kLocalPage};
          return make_error("asset not found");
        });
    if (!web_extension_folder_.empty()) builder.web_extension_folder(web_extension_folder_);
    Result<std::unique_ptr<App>> built = make_error("not built");
    build_messages_ = standard_error_of([&] { built = builder.build(std::move(context)); });
    std::cerr << build_messages_;
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);

    auto opener = std::make_unique<RecordingOpener>();
    opener_ = opener.get();
    ASSERT_TRUE(app_->managed().manage<Opener>(std::move(opener)));

    HttpsServer::Options options;
    options.hosts = {build::app_host, kForeignHost, kSubdomainHost};
    options.proxy = true;
    auto proxy = HttpsServer::start(options, [](const HttpRequest& request) {
      if (request.target == "/ask") return HttpReply{200, "text/html", kAskingPage};
      if (request.target == "/ask-fresh") return HttpReply{200, "text/html", kFreshRealmPage};
      if (request.target.starts_with("/child?")) {
        return HttpReply{200, "text/html", kChildRealmPage};
      }
      // The frame's own policy lets it and every frame it embeds use both.
      if (request.target.starts_with("/child-with-policy?")) {
        return HttpReply{
            200, "text/html", kChildRealmPage, {{"Permissions-Policy", "camera=*, microphone=*"}}};
      }
      if (request.target == "/framed-in-shadow") {
        // Plain markup: the parser makes the closed shadow root and the frame in it.
        return HttpReply{200, "text/html",
                         "<!doctype html><title>framed</title><script>"
                         "addEventListener('message', e => { window.answer = String(e.data); });"
                         "</script><div><template shadowrootmode='closed'>"
                         "<iframe allow='camera; microphone' src='https://" +
                             kForeignHost + "/child?route=srcdoc'></iframe></template></div>"};
      }
      if (request.target == "/framed") {
        // The frame is in the page from the start: the parser makes it.
        return HttpReply{200, "text/html",
                         "<!doctype html><title>framed</title><script>"
                         "addEventListener('message', e => { window.answer = String(e.data); });"
                         "</script><iframe allow='camera; microphone' src='https://" +
                             kForeignHost + "/ask'></iframe>"};
      }
      return HttpReply{200, "text/html",
                       "<!doctype html><title>web app</title><p>" + request.target + "</p>"};
    });
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
    route_through_proxy(gtk::native_web_context(*app_), *proxy_,
                        {std::string(build::app_host), kForeignHost, kSubdomainHost});

    ASSERT_TRUE(create_main_window(*app_, WEB_APP_ROOT, /*minimized=*/false, ""));
    window_ = app_->window("main");
    ASSERT_TRUE(window_);
    view_ = gtk::native_web_view(window_->webview());
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view_), TRUE);
    ASSERT_TRUE(wait_for_page(kStartPage));
    toplevels_ = g_list_length(gtk_window_list_toplevels());
  }

  void TearDown() override {
    window_.reset();
    ShellTest::TearDown();
    proxy_.reset();
  }

  std::string url() { return window_->webview().url().value_or(""); }

  // The page at address has loaded far enough to run scripts.
  bool wait_for_page(const std::string& address) {
    return run_until([&] { return url() == address && !webkit_web_view_is_loading(view_); });
  }

  void back_to_start() {
    ASSERT_TRUE(window_->webview().navigate(kStartPage).ok());
    ASSERT_TRUE(wait_for_page(kStartPage));
    opener_->opened.clear();
  }

  std::string run(const std::string& body) { return evaluate(*window_, body); }

  // Runs build, which makes frames in the page, and gives the first message the page gets.
  std::string first_message_after(const std::string& build) {
    return run(
        "return await new Promise(done => {"
        "  addEventListener('message', e => done(String(e.data)), {once: true});"
        "  setTimeout(() => done('no answer'), 10000);" +
        build + "})");
  }

  // Waits for the answer the page at address keeps in window.answer.
  std::string answer_of_page(const std::string& address) {
    EXPECT_TRUE(window_->webview().navigate(address).ok());
    EXPECT_TRUE(wait_for_page(address));
    std::string answer;
    run_until(
        [&] {
          answer = run("return String(window.answer)");
          return answer != "undefined";
        },
        10s);
    return answer;
  }

  std::string web_extension_folder_;  // empty: the build's
  std::string build_messages_;        // what the shell wrote on standard error while built
  RecordingOpener* opener_ = nullptr;
  std::unique_ptr<HttpsServer> proxy_;
  std::shared_ptr<Window> window_;
  WebKitWebView* view_ = nullptr;
  guint toplevels_ = 0;
};

TEST_F(MainWindowRulesTest, NavigationsStayRefuseOrOpenExternallyByScheme) {
  enum class Outcome { kLoads, kRefused, kOpenedExternally };
  struct Case {
    std::string target;
    Outcome outcome;
    // The engine itself keeps pages from sending the window to a data URL, so that one comes
    // from the program's side.
    bool by_page = true;
  };
  const Case cases[] = {
      {"about:blank", Outcome::kLoads},
      {"data:text/html,%3Ctitle%3Edata%3C/title%3E", Outcome::kLoads, /*by_page=*/false},
      {kAppOrigin + "/rooms/1", Outcome::kLoads},  // the site, through the proxy
      {"javascript:void(document.title='script')", Outcome::kRefused},
      {"file:///etc/hostname", Outcome::kRefused},
      {"kestrin:join/abc123", Outcome::kRefused},
      {"http://example.com/page", Outcome::kOpenedExternally},
      {"https://example.com/secure", Outcome::kOpenedExternally},
      {"mailto:someone@example.com", Outcome::kOpenedExternally},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    back_to_start();
    if (c.by_page) {
      run("location.href = " + nlohmann::json(c.target).dump() + "; return 1");
    } else {
      ASSERT_TRUE(window_->webview().navigate(c.target).ok());
    }
    switch (c.outcome) {
      case Outcome::kLoads:
        EXPECT_TRUE(wait_for_page(c.target)) << url();
        break;
      case Outcome::kRefused:
        run_for(700ms);
        EXPECT_EQ(url(), kStartPage);
        break;
      case Outcome::kOpenedExternally:
        EXPECT_TRUE(run_until([&] { return !opener_->opened.empty(); }, 5s));
        run_for(300ms);
        EXPECT_EQ(opener_->opened, std::vector<std::string>{c.target});
        EXPECT_EQ(url(), kStartPage);
        break;
    }
    if (c.outcome != Outcome::kOpenedExternally) {
      EXPECT_TRUE(opener_->opened.empty());
    }
  }

  // A blob made by the page stays in the window too.
  back_to_start();
  const std::string blob =
      run("const address = URL.createObjectURL(new Blob(['<title>blob</title>'],"
          "                                              {type: 'text/html'}));"
          "location.href = address; return address");
  ASSERT_TRUE(blob.starts_with("blob:")) << blob;
  EXPECT_TRUE(wait_for_page(blob)) << url();
  EXPECT_EQ(run("return document.title"), "blob");
}

TEST_F(MainWindowRulesTest, NewWindowRequestsOpenNoWindow) {
  // A site page asked for in a new window loads in the main window.
  EXPECT_EQ(run("return String(window.open(" + nlohmann::json(kAppOrigin + "/popup").dump() + "))"),
            "null");
  EXPECT_TRUE(wait_for_page(kAppOrigin + "/popup")) << url();
  EXPECT_TRUE(opener_->opened.empty());

  back_to_start();
  run("const link = document.createElement('a');"
      "link.href = 'http://example.com/blank'; link.target = '_blank';"
      "document.body.appendChild(link); link.click(); return 1");
  EXPECT_TRUE(run_until([&] { return !opener_->opened.empty(); }, 5s));
  run("window.open('file:///etc/passwd'); window.open('kestrin:join/x'); return 1");
  run_for(500ms);
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"http://example.com/blank"});
  EXPECT_EQ(url(), kStartPage);
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels_);
}

TEST_F(MainWindowRulesTest, MediaAndNotificationsOnlyForTheTrustedSite) {
  const std::string microphone =
      "try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'granted'; }"
      "catch (e) { return e.name; }";
  const std::string camera_and_microphone =
      "try { await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
      "      return 'granted'; } catch (e) { return e.name; }";
  const std::string notifications = "return await Notification.requestPermission()";
  const std::string location =
      "return await new Promise(done => navigator.geolocation.getCurrentPosition("
      "    () => done('granted'), error => done('error ' + error.code)))";

  // The local page is not the site.
  EXPECT_EQ(run(microphone), "NotAllowedError");
  EXPECT_EQ(run(notifications), "denied");

  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/call").ok());
  ASSERT_TRUE(wait_for_page(kAppOrigin + "/call"));
  EXPECT_EQ(run(camera_and_microphone), "granted");
  EXPECT_EQ(run(notifications), "granted");
  EXPECT_EQ(run(location), "error 1");  // PERMISSION_DENIED
}

TEST_F(MainWindowRulesTest, CameraAndMicrophoneAreDecidedOnTheFrameThatAsks) {
  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/call").ok());
  ASSERT_TRUE(wait_for_page(kAppOrigin + "/call"));
  const std::string foreign = nlohmann::json("https://" + kForeignHost + "/ask").dump();
  const std::string own = nlohmann::json(kAppOrigin + "/ask").dump();
  // Each builds frames in the site's page; the asking frame answers the top page.
  struct Case {
    std::string what;
    std::string build;
    std::string answer;
  };
  const auto framed = [](const std::string& allow, const std::string& src) {
    return "const frame = document.createElement('iframe'); frame.allow = '" + allow +
           "'; frame.src = " + src + "; document.body.appendChild(frame);";
  };
  const std::string nested_markup =
      "<iframe allow=\"camera; microphone\" src=" + foreign + "></iframe>";
  const Case cases[] = {
      {"delegated to another origin", framed("camera; microphone", foreign), "NotAllowedError"},
      {"delegated to every origin", framed("camera *; microphone *", foreign), "NotAllowedError"},
      {"not delegated: the engine's own rule", framed("", foreign), "NotAllowedError"},
      {"allow set after the frame is in",
       framed("", foreign) + "frame.allow = 'camera; microphone';", "NotAllowedError"},
      {"through a frame of the page's own origin",
       "const frame = document.createElement('iframe'); frame.srcdoc = " +
           nlohmann::json(nested_markup).dump() + "; document.body.appendChild(frame);",
       "NotAllowedError"},
      {"inside a closed shadow root",
       "const host = document.createElement('div'); document.body.appendChild(host);"
       "const frame = document.createElement('iframe'); frame.allow = 'camera; microphone';"
       "frame.src = " +
           foreign + "; host.attachShadow({mode: 'closed'}).appendChild(frame);",
       "NotAllowedError"},
      {"inside an open shadow root, filled later",
       "const host = document.createElement('div'); document.body.appendChild(host);"
       "const root = host.attachShadow({mode: 'open'});"
       "setTimeout(() => root.innerHTML = " +
           nlohmann::json(nested_markup).dump() + ", 50);",
       "NotAllowedError"},
      {"inside a declarative closed shadow root",
       "const host = document.createElement('div'); document.body.appendChild(host);"
       "host.setHTMLUnsafe(" +
           nlohmann::json("<div><template shadowrootmode=closed>" + nested_markup +
                          "</template></div>")
               .dump() +
           ");",
       "NotAllowedError"},
      {"asked through a new empty frame",
       "const host = document.createElement('div'); document.body.appendChild(host);"
       "host.setHTMLUnsafe(" +
           nlohmann::json("<div><template shadowrootmode=closed><iframe allow=\"camera; "
                          "microphone\" src=\"https://" +
                          kForeignHost + "/ask-fresh\"></iframe></template></div>")
               .dump() +
           ");",
       "NotAllowedError"},
      // A frame of the site itself still gets them.
      {"the site's own frame, delegated", framed("camera; microphone", own), "granted"},
      {"the site's own frame", framed("", own), "granted"},
      // A sandboxed frame's origin is opaque, whatever its address.
      {"the site's own frame, sandboxed",
       "const frame = document.createElement('iframe'); frame.allow = 'camera; microphone';"
       "frame.sandbox = 'allow-scripts'; frame.src = " +
           own + "; document.body.appendChild(frame);",
       "NotAllowedError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_message_after(c.build), c.answer);
  }

  // A frame that the page's own markup delegates to.
  EXPECT_EQ(answer_of_page(kAppOrigin + "/framed"), "NotAllowedError");
}

// A frame of another origin inside a shadow root the parser made keeps the delegation, and
// its child's first empty document is a realm of that frame's origin that exists before any
// document-start script could run there. Both fences must be in it all the same.
TEST_F(MainWindowRulesTest, FramesOfOtherOriginsGetNoCameraThroughTheirChildsFirstDocument) {
  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/call").ok());
  ASSERT_TRUE(wait_for_page(kAppOrigin + "/call"));
  struct Frame {
    std::string what;
    std::string page;  // without the route
    std::string answer;
  };
  const Frame frames[] = {
      {"foreign", "https://" + kForeignHost + "/child", "NotAllowedError"},
      {"subdomain", "https://" + kSubdomainHost + "/child", "NotAllowedError"},
      {"foreign, with its own policy", "https://" + kForeignHost + "/child-with-policy",
       "NotAllowedError"},
      // The site's own frames and their children keep the camera and the microphone.
      {"the site's own", kAppOrigin + "/child", "granted"},
  };
  for (const Frame& frame : frames) {
    for (const std::string route : {"srcdoc", "blank", "javascript", "inside"}) {
      SCOPED_TRACE(frame.what + " frame, child by " + route);
      EXPECT_EQ(first_message_after(framed_in_parsed_shadow_root(frame.page + "?route=" + route)),
                frame.answer + " locked locked");
    }
  }

  // The same frame in the trusted page's own markup, and the lock in the top document too.
  EXPECT_EQ(answer_of_page(kAppOrigin + "/framed-in-shadow"), "NotAllowedError locked locked");
  EXPECT_EQ(run("return Object.getOwnPropertyDescriptor(Document.prototype, 'domain')"
                ".configurable"),
            "false");
}

// The program without its web-process extension: it says why, once, and the fences it sets at
// document start still hold where they reach.
struct MissingExtension {
  const char* folder;
  const char* why;
};

class MainWindowWithoutWebExtensionTest : public MainWindowRulesTest,
                                          public ::testing::WithParamInterface<MissingExtension> {
 protected:
  void SetUp() override {
    web_extension_folder_ = GetParam().folder;
    MainWindowRulesTest::SetUp();
  }
};

TEST_P(MainWindowWithoutWebExtensionTest, SaysSoOnceAndKeepsTheDocumentStartFences) {
  const std::string mark = "web extension: ";
  const auto first = build_messages_.find(mark);
  ASSERT_NE(first, std::string::npos) << build_messages_;
  EXPECT_EQ(build_messages_.find(mark, first + 1), std::string::npos) << build_messages_;
  EXPECT_NE(build_messages_.find(GetParam().why), std::string::npos) << build_messages_;

  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/call").ok());
  ASSERT_TRUE(wait_for_page(kAppOrigin + "/call"));
  EXPECT_EQ(first_message_after(framed_in_parsed_shadow_root("https://" + kForeignHost + "/ask")),
            "NotAllowedError");
  for (const std::string route : {"blank", "inside"}) {
    SCOPED_TRACE(route);
    const std::string answer = first_message_after(
        framed_in_parsed_shadow_root("https://" + kForeignHost + "/child?route=" + route));
    EXPECT_EQ(answer.substr(0, answer.find(' ')), "NotAllowedError");
  }
  EXPECT_EQ(first_message_after(framed_in_parsed_shadow_root(kAppOrigin + "/ask")), "granted");
}

INSTANTIATE_TEST_SUITE_P(
    Fallback, MainWindowWithoutWebExtensionTest,
    ::testing::Values(MissingExtension{KESTRIN_ABSENT_WEB_EXTENSION_DIR, "no libkestrin"},
                      MissingExtension{KESTRIN_BROKEN_WEB_EXTENSION_DIR, "cannot load it"}));

TEST_F(MainWindowRulesTest, WebNotificationsOfTheSiteReachTheNotificationServer) {
  NotificationServer server;
  ASSERT_TRUE(run_until([&] { return server.named(); }, 5s));

  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/call").ok());
  ASSERT_TRUE(wait_for_page(kAppOrigin + "/call"));
  EXPECT_EQ(run("return Notification.permission"), "default");
  EXPECT_EQ(run("return await Notification.requestPermission()"), "granted");
  EXPECT_EQ(run("return Notification.permission"), "granted");
  EXPECT_EQ(run("return await new Promise(done => {"
                "  const shown = new Notification('Mara is calling', {body: 'Tap to join'});"
                "  shown.onshow = () => done('shown'); shown.onerror = () => done('error');"
                "})"),
            "shown");
  ASSERT_TRUE(run_until([&] { return !server.shown().empty(); }, 5s));
  EXPECT_EQ(server.shown().front().summary, "Mara is calling");
  EXPECT_EQ(server.shown().front().body, "Tap to join");
}

TEST_F(MainWindowRulesTest, FailedSiteLoadGoesToTheLauncherButACancelledOneDoesNot) {
  // The proxy refuses this host, as an unreachable site fails.
  const std::string failing = std::string("https://down.") + build::site_domain + "/call?x=1";
  run("location.href = " + nlohmann::json(failing).dump() + "; return 1");
  const std::string reconnect =
      std::string("kestrin-app://localhost/index.html?next=https%3A%2F%2Fdown.") +
      build::site_domain + "%2Fcall%3Fx%3D1";
  EXPECT_TRUE(wait_for_page(reconnect)) << url();
  EXPECT_TRUE(opener_->opened.empty());

  // A load stopped by a newer navigation is left alone.
  back_to_start();
  proxy_->hold(true);
  ASSERT_TRUE(window_->webview().navigate(kAppOrigin + "/slow").ok());
  ASSERT_TRUE(run_until([&] { return !proxy_->requests().empty(); }));
  ASSERT_TRUE(window_->webview().navigate("index.html?next=after").ok());
  const std::string after = "kestrin-app://localhost/index.html?next=after";
  EXPECT_TRUE(wait_for_page(after)) << url();
  run_for(700ms);
  EXPECT_EQ(url(), after);
}

// Records the menus the engine would show: the number asked for, and each shown menu's items.
struct MenuWatch {
  int requested = 0;
  std::vector<std::vector<WebKitContextMenuAction>> shown;
};

gboolean count_request(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<MenuWatch*>(data)->requested;
  return TRUE;
}

// After the window's own handler, which stops the signal when it leaves no menu; this one
// keeps the menu from popping up.
gboolean note_shown(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                    gpointer data) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    actions.push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(node->data)));
  }
  static_cast<MenuWatch*>(data)->shown.push_back(actions);
  return TRUE;
}

TEST_F(MainWindowRulesTest, ContextMenuKeepsOnlyCopyAndEditingItems) {
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view_)); }));
  MenuWatch watch;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, count_request, &watch, nullptr);
  const gulong after =
      g_signal_connect_after(view_, "context-menu", G_CALLBACK(note_shown), &watch);

  // A right click at the middle of the element, as the pointer gives it.
  const auto right_click = [&](const std::string& id) {
    const std::string centre =
        run("const box = document.getElementById('" + id +
            "').getBoundingClientRect();"
            "return Math.round(box.x + box.width / 2) + ',' + Math.round(box.y + box.height / 2)");
    const double x = std::stod(centre.substr(0, centre.find(',')));
    const double y = std::stod(centre.substr(centre.find(',') + 1));
    GtkWidget* widget = GTK_WIDGET(view_);
    GdkWindow* surface = gtk_widget_get_window(widget);
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    gint origin_x = 0, origin_y = 0;
    gdk_window_get_origin(surface, &origin_x, &origin_y);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    const int before = watch.requested;
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(surface));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = box.x + x;
      event->button.y = box.y + y;
      event->button.x_root = origin_x + box.x + x;
      event->button.y_root = origin_y + box.y + y;
      event->button.button = GDK_BUTTON_SECONDARY;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    return run_until([&] { return watch.requested > before; }, 5s);
  };
  const auto shown_after = [&](std::size_t count) {
    run_for(200ms);
    return watch.shown.size() == count;
  };

  // Plain selected text: Copy alone.
  run("getSelection().selectAllChildren(document.getElementById('text')); return 1");
  ASSERT_TRUE(right_click("text")) << "the engine asked for no menu";
  ASSERT_TRUE(shown_after(1));
  EXPECT_EQ(watch.shown[0], std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY});

  // A text field: only the editing items, paste and select all among them.
  run("getSelection().removeAllRanges(); const field = document.getElementById('field');"
      "field.focus(); field.select(); return 1");
  ASSERT_TRUE(right_click("field"));
  ASSERT_TRUE(shown_after(2));
  const auto& editing = watch.shown[1];
  for (const auto action : editing) {
    EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                action == WEBKIT_CONTEXT_MENU_ACTION_PASTE ||
                action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
        << "item " << action;
  }
  for (const auto wanted :
       {WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}) {
    EXPECT_NE(std::find(editing.begin(), editing.end(), wanted), editing.end()) << wanted;
  }

  // An image, and the bare page, offer nothing that stays: no menu at all.
  run("document.activeElement.blur(); getSelection().removeAllRanges(); return 1");
  for (const std::string id : {"picture", "empty"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(right_click(id));
    EXPECT_TRUE(shown_after(2));
  }

  g_signal_handler_disconnect(view_, after);
  g_signal_remove_emission_hook(signal, hook);
}

}  // namespace
}  // namespace kestrin::shell::testing
