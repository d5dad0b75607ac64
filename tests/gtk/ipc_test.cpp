#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"
#include "ipc_fixture.h"
#include "shell/events.h"

namespace kestrin::shell::testing {
namespace {

constexpr const char* kAppUrl = "https://app.kestrin.test/call";

// Answers every granted command with its name and arguments.
bool echo(Invoke& call) {
  std::string answer = "{\"command\":";
  json::append_string(answer, call.command);
  answer += ",\"args\":" + call.args_text + ",\"window\":";
  json::append_string(answer, call.window_label);
  answer += "}";
  call.resolve(answer);
  return true;
}

// A page script that calls cmd and gives the answer, or "refused: " and the rejection.
std::string call_script(const std::string& command, const std::string& args = "{}") {
  return "try { return JSON.stringify(await window.__KESTRIN_SHELL__.core.invoke('" + command +
         "', " + args + ")); } catch (e) { return 'refused: ' + e; }";
}

// A frame script that calls desktop_info and posts the outcome to the top page.
std::string frame_call() {
  return "<script>window.__KESTRIN_SHELL__.core.invoke('desktop_info', {})"
         ".then(() => 'admitted', (e) => String(e))"
         ".then((r) => parent.postMessage({frame: self.origin, r}, '*'));</script>";
}

using IpcTest = IpcShellTest;

// Page channels as the program's web-process extension carries them, and again with the
// carriage a web process has without it (a folder without the module).
class IpcChannelTest : public IpcShellTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!through_extension()) web_extension_folder = KESTRIN_ABSENT_WEB_EXTENSION_DIR;
    IpcShellTest::SetUp();
  }
  bool through_extension() const { return GetParam(); }
  // The relay's world of the window's main frame knows its frame, and the page's world has its
  // straight way to the program, only through the extension.
  void expect_carriage(Window& window) {
    const std::string expected = through_extension() ? "number function" : "undefined undefined";
    EXPECT_EQ(evaluate(window, "return typeof window.__kestrinFrame", "kestrin-ipc") + " " +
                  evaluate(window, "return typeof window.__kestrinInvoke"),
              expected);
  }
};

TEST_F(IpcTest, InvokeRunsGrantedCommandsWithTheirArgumentsAndRefusesTheRest) {
  handler = echo;
  auto window = open_page("main", "<p>app</p>", kAppUrl);
  ASSERT_TRUE(window);
  EXPECT_EQ(evaluate(*window, call_script("desktop_set", "{args: {closeToTray: false}}")),
            R"({"command":"desktop_set","args":{"args":{"closeToTray":false}},"window":"main"})");
  EXPECT_EQ(evaluate(*window, call_script("desktop_info", "undefined")),
            R"({"command":"desktop_info","args":{},"window":"main"})");
  // A popups command, an event command, a name nothing defines: refused before dispatch.
  for (const char* command :
       {"toast_list", "toast_hover", "plugin:event|listen", "nope", "Desktop_info"}) {
    EXPECT_EQ(evaluate(*window, call_script(command)),
              std::string("refused: Command ") + command + " not allowed by ACL");
  }
  // Granted but left by the dispatcher: the shell's own text.
  handler = [](Invoke&) { return false; };
  EXPECT_EQ(evaluate(*window, call_script("notify")), "refused: command notify not found");
  // A rejection is the command's text itself.
  handler = [](Invoke& call) { return call.reject("That window is minimised."), true; };
  EXPECT_EQ(evaluate(*window, call_script("notify")), "refused: That window is minimised.");
  // The page API is the shell's alone: page scripts see no message handler.
  EXPECT_EQ(evaluate(*window, "return String(typeof window.webkit)"), "undefined");
}

// A page can hand the relay any argument text, past the page API's JSON.stringify: the
// reader gets all of it, NUL bytes included, and refuses what is not strict JSON.
TEST_F(IpcTest, RawArgumentTextReachesTheReaderWhole) {
  handler = echo;
  auto window = open_page("main", "<p>app</p>", kAppUrl);
  ASSERT_TRUE(window);
  const std::pair<const char*, const char*> cases[] = {
      {R"('{"on":true}')", R"(1{"command":"set_in_call","args":{"on":true},"window":"main"})"},
      {R"('{"on":true}\u0000{"on":false}')",
       "0the arguments of `set_in_call` are not JSON: invalid JSON at byte 11: NUL byte"},
      {R"('{"on":true}\u0000')",
       "0the arguments of `set_in_call` are not JSON: invalid JSON at byte 11: NUL byte"},
      {R"('{"on":"a\u0000b"}')",
       "0the arguments of `set_in_call` are not JSON: invalid JSON at byte 8: NUL byte"},
      {R"('\ufeff{"on":true}')",
       "0the arguments of `set_in_call` are not JSON: invalid JSON: "
       "byte-order mark"},
      {R"('{"on":true}\u2028')",
       "0the arguments of `set_in_call` are not JSON: invalid JSON at "
       "byte 11"},
  };
  for (const auto& [args, answer] : cases) {
    EXPECT_EQ(evaluate(*window, std::string(R"(return await new Promise((resolve) => {
      document.addEventListener('kestrin-ipc-reply', (e) => {
        if (e.detail.id === 'raw') resolve(String(e.detail.answer));
      });
      document.dispatchEvent(new CustomEvent('kestrin-ipc-call',
          {detail: {id: 'raw', cmd: 'set_in_call', args: )") +
                                    args + R"(, channels: false}}));
    }))"),
              answer)
        << args;
  }
}

TEST_F(IpcTest, GrantsFollowTheCallingFramesOwnOriginAndWindow) {
  handler = echo;
  struct Case {
    const char* base;
    const char* label;
    const char* command;
    bool admitted;
  };
  const Case cases[] = {
      {"https://app.kestrin.test/x?y#z", "main", "desktop_info", true},
      {"https://kestrin.test/", "main", "set_in_call", true},
      {"http://app.kestrin.test/", "main", "desktop_info", false},
      {"https://other.kestrin.test/", "main", "desktop_info", false},
      {"https://evil.test/", "main", "desktop_info", false},
      {"https://app.kestrin.test/", "toasts", "toast_list", false},  // popups grants are local
  };
  for (const auto& c : cases) {
    auto window = open_page(c.label, "<p>page</p>", c.base);
    ASSERT_TRUE(window);
    const std::string answer = evaluate(*window, call_script(c.command));
    EXPECT_EQ(answer.starts_with("refused"), !c.admitted) << c.base << " " << answer;
    gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
    run_for(std::chrono::milliseconds(50));
  }
}

TEST_F(IpcTest, FramesInsideATrustedPageAreCheckedByTheirOwnOrigin) {
  handler = echo;
  foreign_pages["/frame.html"] = frame_call();
  const std::string srcdoc = frame_call();
  std::string escaped;
  for (char c : srcdoc) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  const std::string page =
      "<script>window.results = []; addEventListener('message', (e) => results.push("
      "e.data.frame + ' ' + e.data.r));</script>"
      "<iframe src=\"kestrin-test://evil/frame.html\"></iframe>"
      "<iframe srcdoc=\"" +
      escaped +
      "\"></iframe>"
      "<iframe sandbox=\"allow-scripts\" srcdoc=\"" +
      escaped + "\"></iframe>";
  auto window = open_page("main", page, kAppUrl);
  ASSERT_TRUE(window);
  std::string results;
  ASSERT_TRUE(run_until([&] {
    results = evaluate(*window, "return results.length === 3 ? results.sort().join('|') : ''");
    return !results.empty();
  })) << results;
  EXPECT_EQ(results,
            "https://app.kestrin.test admitted|kestrin-test://evil Command desktop_info not "
            "allowed by ACL|null Command desktop_info not allowed by ACL");
}

TEST_F(IpcTest, LocalPagesOfThePopupsWindowUseTheirGrantsAndEvents) {
  handler = echo;
  WindowOptions options;
  options.label = "toasts";
  options.url = "index.html";
  auto toasts = open(options);
  ASSERT_TRUE(toasts);
  EXPECT_EQ(evaluate(*toasts, call_script("toast_list")),
            R"({"command":"toast_list","args":{},"window":"toasts"})");
  EXPECT_EQ(evaluate(*toasts, call_script("toast_push")),
            "refused: Command toast_push not allowed by ACL");

  EXPECT_EQ(evaluate(*toasts,
                     "window.got = [];"
                     "window.stop = await window.__KESTRIN_SHELL__.event.listen('toast-list',"
                     "  (e) => got.push(e.event + '=' + JSON.stringify(e.payload)));"
                     "return 'listening'"),
            "listening");
  auto& events = app_->managed().state<Events>();
  ASSERT_TRUE(events.emit_to("toasts", "toast-list", R"([{"tag":"a"}])").ok());
  ASSERT_TRUE(events.emit_to("main", "toast-list", "1").ok());  // nobody listens there
  ASSERT_TRUE(events.emit("other", "2").ok());
  std::string got;
  ASSERT_TRUE(run_until([&] {
    got = evaluate(*toasts, "return got.join(';')");
    return !got.empty();
  }));
  EXPECT_EQ(got, R"(toast-list=[{"tag":"a"}])");
  // The page's own emit reaches its listeners too, then unlisten ends them.
  EXPECT_EQ(evaluate(*toasts,
                     "await window.__KESTRIN_SHELL__.event.emit('toast-list', {n: 2});"
                     "await new Promise((r) => setTimeout(r, 100)); await stop();"
                     "return got.join(';')"),
            R"(toast-list=[{"tag":"a"}];toast-list={"n":2})");
  ASSERT_TRUE(events.emit_to("toasts", "toast-list", "3").ok());
  run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(evaluate(*toasts, "return String(got.length)"), "2");
}

TEST_P(IpcChannelTest, PageChannelsDeliverWholeOrderedMessagesUntilThePageGoes) {
  std::shared_ptr<PageChannel> channel;
  handler = [&](Invoke& call) {
    auto opened = call.channel("onData");
    if (!opened) return call.reject(opened.error()), true;
    channel = *opened;
    call.resolve("null");
    return true;
  };
  auto window = open_page("main", "<p>app</p>", kAppUrl);
  ASSERT_TRUE(window);
  expect_carriage(*window);
  EXPECT_EQ(evaluate(*window,
                     "window.got = []; const c = new window.__KESTRIN_SHELL__.core.Channel();"
                     "c.onmessage = (m) => got.push(m instanceof ArrayBuffer ?"
                     "  m.byteLength + ':' + new Uint8Array(m).reduce((a, b) => (a + b) % 251, 0)"
                     "  : 'not a buffer');"
                     "await window.__KESTRIN_SHELL__.core.invoke('capture_start', {onData: c});"
                     "return 'started'"),
            "started");
  ASSERT_TRUE(channel);
  EXPECT_EQ(evaluate(*window, call_script("capture_start", "{onData: 5}")).substr(0, 40),
            "refused: invalid args `onData` for comma");

  // From another thread, as the capture sends; the sums tell the bytes apart.
  std::vector<std::string> expected;
  std::thread sender([&] {
    for (std::size_t size : {0u, 1u, 7681u, 65536u, 1048576u, 3u}) {
      std::vector<std::uint8_t> bytes(size);
      unsigned sum = 0;
      for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
        sum = (sum + bytes[i]) % 251;
      }
      expected.push_back(std::to_string(size) + ":" + std::to_string(sum));
      ASSERT_TRUE(channel->send(bytes).ok());
    }
  });
  sender.join();
  std::string got;
  ASSERT_TRUE(run_until([&] {
    got = evaluate(*window, "return got.length === 6 ? got.join(',') : ''");
    return !got.empty();
  }));
  std::string want;
  for (const auto& e : expected) want += (want.empty() ? "" : ",") + e;
  EXPECT_EQ(got, want);

  // A new document while messages are on their way: the old channel's sends fail, and none of
  // its messages reaches the new document, though that one numbers its own channel 1 too.
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread flood([&] {
    const std::vector<std::uint8_t> bytes(65536, 7);
    while (!stop) {
      if (!channel->send(bytes).ok()) {
        failed = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const bool loaded =
      load_page(*window,
                "<script>window.got = []; const c = new window.__KESTRIN_SHELL__.core.Channel();"
                "c.onmessage = (m) => got.push(m.byteLength);</script>",
                kAppUrl);
  run_for(std::chrono::milliseconds(300));
  stop = true;
  flood.join();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(failed);
  EXPECT_EQ(evaluate(*window, "return 'got ' + got.length"), "got 0");
  const std::uint8_t byte = 1;
  EXPECT_FALSE(channel->send({&byte, 1}).ok());
}

TEST_P(IpcChannelTest, EachFrameReadsOnlyItsOwnChannelsAndSendsFailOnceItGoes) {
  std::vector<std::shared_ptr<PageChannel>> channels;
  handler = [&](Invoke& call) {
    auto opened = call.channel("onData");
    if (!opened) return call.reject(opened.error()), true;
    channels.push_back(*opened);
    call.resolve("null");
    return true;
  };
  // Both documents number their first channel 1; the frame reports what it gets to the top.
  const std::string receiver =
      "const c = new window.__KESTRIN_SHELL__.core.Channel();"
      "c.onmessage = (m) => report(new TextDecoder().decode(m));"
      "window.__KESTRIN_SHELL__.core.invoke('capture_start', {onData: c})"
      ".then(() => report('open ' + c.id));";
  const std::string page =
      "<script>window.got = []; const report = (t) => got.push('top:' + t);" + receiver +
      "addEventListener('message', (e) => got.push(e.data));</script>"
      "<iframe srcdoc=\"<script>const report = (t) => parent.postMessage('frame:' + t, '*');" +
      receiver + "</script>\"></iframe>";
  auto window = open_page("main", page, kAppUrl);
  ASSERT_TRUE(window);
  expect_carriage(*window);
  auto got = [&](std::size_t count) {
    std::string text;
    run_until([&] {
      text = evaluate(*window, "return got.slice().sort().join('|')");
      const auto pipes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
      return !text.empty() && pipes + 1 >= count;
    });
    return text;
  };
  ASSERT_EQ(got(2), "frame:open 1|top:open 1");
  ASSERT_EQ(channels.size(), 2u);
  auto send = [](PageChannel& channel, std::string_view text) {
    return channel.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Which channel is the frame's depends on which document called first.
  ASSERT_TRUE(send(*channels[0], "a").ok());
  ASSERT_TRUE(send(*channels[1], "b").ok());
  ASSERT_TRUE(send(*channels[0], "c").ok());
  const std::string delivered = got(5);
  const bool frame_first = delivered == "frame:a|frame:c|frame:open 1|top:b|top:open 1";
  EXPECT_TRUE(frame_first || delivered == "frame:b|frame:open 1|top:a|top:c|top:open 1")
      << delivered;
  auto& frame_channel = frame_first ? channels[0] : channels[1];
  auto& top_channel = frame_first ? channels[1] : channels[0];

  // The frame is removed: its channel's sends fail, the top document's go on.
  ASSERT_EQ(evaluate(*window, "document.querySelector('iframe').remove(); got = []; return 'ok'"),
            "ok");
  EXPECT_TRUE(run_until([&] { return !send(*frame_channel, "late").ok(); }));
  ASSERT_TRUE(send(*top_channel, "d").ok());
  EXPECT_EQ(got(1), "top:d");

  // The web process ends: nobody reads the top document's channel any more.
  webkit_web_view_terminate_web_process(gtk::native_web_view(window->webview()));
  EXPECT_TRUE(run_until([&] { return !send(*top_channel, "e").ok(); }));
}

INSTANTIATE_TEST_SUITE_P(Carriages, IpcChannelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughTheWebExtension" : "WithoutIt";
                         });

// Trusted pages and frames of their subdomains from a local HTTPS server, reached through it as
// a proxy so that the real host names are in play.
class DomainTest : public IpcShellTest {
 protected:
  void SetUp() override {
    IpcShellTest::SetUp();
    if (!app_) return;
    HttpsServer::Options options;
    options.hosts = {"app.kestrin.test", "evil.app.kestrin.test", "kestrin.test",
                     "cdn.kestrin.test"};
    options.proxy = true;
    auto server = HttpsServer::start(options, [this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      const auto it = sites_.find(request.host + request.target);
      return it == sites_.end() ? HttpReply{404, "text/plain", ""}
                                : HttpReply{200, "text/html", it->second};
    });
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    route_through_proxy(gtk::native_web_context(*app_), *server_, options.hosts);
  }
  void TearDown() override {
    IpcShellTest::TearDown();
    server_.reset();
  }

  // The main window, navigated to url and loaded; null when it did not load.
  std::shared_ptr<Window> open_site(const std::string& url) {
    WindowOptions options;
    options.label = "main";
    options.inner_size = {480, 320};
    options.url = "index.html";
    auto window = open(options);
    if (!window) return nullptr;
    bool loaded = false;
    if (!window->webview()
             .set_navigation_completed_handler(
                 [&](const NavigationCompleted& done) { loaded = done.success; })
             .ok() ||
        !window->webview().navigate(url).ok() || !run_until([&] { return loaded; })) {
      return nullptr;
    }
    (void)window->webview().set_navigation_completed_handler(nullptr);
    return window;
  }

  void serve(const std::string& host_and_path, std::string html) {
    std::lock_guard lock(mutex_);
    sites_[host_and_path] = std::move(html);
  }

  std::mutex mutex_;
  std::map<std::string, std::string> sites_;
  std::unique_ptr<HttpsServer> server_;
};

// Sets the trusted page's domain (TRUSTED) as its own, the plain way and with the engine's setter
// from a fresh frame's first document, then calls COMMAND through the trusted page's API and
// through the relay's event, and posts what happened to the trusted page.
constexpr const char* kSubdomainFrame = R"HTML(<!doctype html><body><script>(async () => {
  const out = [];
  try { document.domain = 'TRUSTED'; } catch (e) { out.push('own ' + e.name); }
  const fresh = document.createElement('iframe');
  fresh.srcdoc = '<p>x</p>';
  document.body.appendChild(fresh);
  try {
    Object.getOwnPropertyDescriptor(fresh.contentWindow.Document.prototype, 'domain')
        .set.call(document, 'TRUSTED');
  } catch (e) { out.push('fresh ' + e.name); }
  try {
    await parent.__KESTRIN_SHELL__.core.invoke('COMMAND', {});
    out.push('api admitted');
  } catch (e) { out.push('api ' + (e.name || e)); }
  try {
    parent.document.dispatchEvent(new CustomEvent('kestrin-ipc-call',
        {detail: {id: 1, cmd: 'COMMAND', args: '{}'}}));
    out.push('event sent');
  } catch (e) { out.push('event ' + e.name); }
  parent.postMessage(out.join(','), '*');
})();</script>)HTML";

std::string fill(std::string text, const std::string& trusted, const std::string& command) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"TRUSTED", trusted}, {"COMMAND", command}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

TEST_F(DomainTest, ASubdomainFrameGetsNoGrantsFromAPageThatAssignedItsDomain) {
  std::vector<std::string> commands;
  handler = [&](Invoke& call) {
    commands.push_back(call.command);
    return echo(call);
  };
  struct Case {
    std::string trusted;  // the trusted page's host
    std::string frame;    // a host below it, serving content the program does not trust
    std::string command;  // granted to the trusted host
    std::string wider;    // a domain the trusted page might relax to
  };
  const Case cases[] = {
      {"app.kestrin.test", "evil.app.kestrin.test", "desktop_info", "kestrin.test"},
      {"kestrin.test", "cdn.kestrin.test", "set_in_call", "kestrin.test"},
  };
  // The trusted page assigns its own domain, as some libraries do: plainly, or with the setter
  // of a new frame's first empty document, which exists before any script of the shell's could
  // run at its document start.
  const auto through_new_frame = [](const std::string& source) {
    return "const fresh = document.createElement('iframe');" + source +
           "document.documentElement.appendChild(fresh);"
           "Object.getOwnPropertyDescriptor(fresh.contentWindow.Document.prototype, 'domain')"
           "    .set.call(document, document.domain);";
  };
  const std::pair<std::string, std::string> relaxers[] = {
      {"plainly", "document.domain = document.domain;"},
      {"from a srcdoc frame", through_new_frame("fresh.srcdoc = '<p>x</p>';")},
      {"from a javascript: frame", through_new_frame("fresh.src = 'javascript:\"<p>x</p>\"';")},
  };
  for (const auto& c : cases) {
    for (const auto& [how, relax] : relaxers) {
      SCOPED_TRACE(c.trusted + ", domain set " + how);
      commands.clear();
      serve(c.trusted + "/",
            "<!doctype html><script>window.results = [];" + relax +
                "addEventListener('message', (e) => results.push(e.data));</script>"
                "<iframe src='https://" +
                c.frame + "/frame'></iframe>");
      serve(c.frame + "/frame", fill(kSubdomainFrame, c.trusted, c.command));
      auto window = open_site("https://" + c.trusted + "/");
      ASSERT_TRUE(window) << "the trusted page did not load";
      std::string results;
      ASSERT_TRUE(run_until([&] {
        results = evaluate(*window, "return results.join('|')");
        return !results.empty();
      }));
      EXPECT_EQ(results, "api SecurityError,event SecurityError");
      run_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(commands.empty()) << commands.front();
      // The page itself keeps its grants and its domain.
      EXPECT_EQ(evaluate(*window, "document.domain = '" + c.wider + "'; return document.domain"),
                c.trusted);
      EXPECT_TRUE(evaluate(*window, call_script(c.command)).starts_with("{")) << c.command;
      EXPECT_EQ(commands, std::vector<std::string>{c.command});
      gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
      run_for(std::chrono::milliseconds(50));
    }
  }
}

// A foreign frame keeps the call functions of its child's document, then sends the child to the
// trusted site: calls through what it kept get none of the trusted document's grants.
TEST_F(DomainTest, CallsKeptFromADocumentItsFrameLeftGetNoGrantsOfTheNextOne) {
  std::vector<std::string> commands;
  handler = [&](Invoke& call) {
    commands.push_back(call.command);
    return echo(call);
  };
  serve("app.kestrin.test/",
        "<!doctype html><script>window.results = [];"
        "addEventListener('message', (e) => results.push(e.data));</script>"
        "<iframe src='https://evil.app.kestrin.test/outer'></iframe>");
  serve("evil.app.kestrin.test/outer", R"HTML(<!doctype html><body><script>
    const child = document.createElement('iframe');
    let kept = null;
    child.onload = () => {
      if (!kept) {
        kept = {api: child.contentWindow.__KESTRIN_SHELL__.core.invoke,
                direct: child.contentWindow.__kestrinInvoke};
        child.src = 'https://app.kestrin.test/inner';
        return;
      }
      kept.api('desktop_info', {}).then(() => parent.postMessage('api admitted', '*'));
      if (typeof kept.direct === 'function') kept.direct(1000, 'desktop_info', '{}');
      parent.postMessage('called', '*');
    };
    child.src = 'https://evil.app.kestrin.test/inner';
    document.body.appendChild(child);
  </script>)HTML");
  serve("evil.app.kestrin.test/inner", "<!doctype html><p>foreign</p>");
  serve("app.kestrin.test/inner", "<!doctype html><p>trusted</p>");
  auto window = open_site("https://app.kestrin.test/");
  ASSERT_TRUE(window) << "the trusted page did not load";
  std::string results;
  ASSERT_TRUE(run_until([&] {
    results = evaluate(*window, "return results.join('|')");
    return results.find("called") != std::string::npos;
  }));
  run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(evaluate(*window, "return results.join('|')"), "called");
  EXPECT_TRUE(commands.empty()) << commands.front();
  // The trusted page's own calls go through.
  EXPECT_TRUE(evaluate(*window, call_script("desktop_info")).starts_with("{"));
  EXPECT_EQ(commands, std::vector<std::string>{"desktop_info"});
}

}  // namespace
}  // namespace kestrin::shell::testing
