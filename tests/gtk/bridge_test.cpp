/*
 * Runs the script from bridge_script() in a real web view and checks its traffic both ways. A test
 * opens a page with open_app(), acts on it through evaluate(), and compares the commands that
 * reached the native side. The handler logs those commands in arrival order, and took() returns
 * and empties the log, so calls left untaken show up in the next comparison. Traffic towards the
 * page is made of window events fired by the test, and of bytes sent through the channel the
 * handler keeps from capture_start.
 */
#include <memory>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "ipc_fixture.h"

namespace kestrin::shell::testing {
namespace {

// Stands in for the engine's RTCPeerConnection, installed before the bridge so that the bridge
// wraps it; the test drives its connection state.
constexpr const char* kPeerStandIn = R"JS(
window.RTCPeerConnection = class {
  constructor(config) { this.config = config; this.connectionState = 'new'; this.closed = 0;
    this.target = new EventTarget(); (window.peers = window.peers || []).push(this); }
  addEventListener(...a) { this.target.addEventListener(...a); }
  to(state) { this.connectionState = state; this.target.dispatchEvent(new Event('connectionstatechange')); }
  close() { this.closed++; return 'closed'; }
  static generateCertificate() { return this === window.peerClass ? 'bound' : 'unbound'; }
};
window.peerClass = window.RTCPeerConnection;
)JS";

class BridgeTest : public IpcShellTest {
 protected:
  // Nothing is hooked up when the base set-up leaves app_ null.
  void SetUp() override {
    IpcShellTest::SetUp();
    if (!app_) return;
    // Every call is logged as its command, a space and its argument text, and then answered at
    // once, so that a page awaiting the command can go on. Only set_keys gets "true", which shows
    // in the first test that a command's own reply reaches the page.
    handler = [this](Invoke& call) {
      calls.push_back(call.command + " " + call.args_text);
      if (call.command == "capture_start") {
        auto opened = call.channel("onData");
        if (opened) channel = *opened;
      }
      call.resolve(call.command == "set_keys" ? "true" : "null");
      return true;
    };
  }

  std::shared_ptr<Window> open_app(const std::string& url = "https://app.kestrin.test/") {
    return open_page("main",
                     "<!doctype html><body><div id=a></div><div id=b style='color:red'>"
                     "</div></body>",
                     url, std::string(kPeerStandIn) + std::string(bridge_script()));
  }
  // The calls the native side got since the last look.
  std::string took() {
    // A call the page does not await may still be on its way, so the main loop runs for 30 ms
    // first. An empty result therefore means that nothing arrived within that time.
    run_for(std::chrono::milliseconds(30));
    std::string all;
    for (const auto& call : calls) all += (all.empty() ? "" : "\n") + call;
    calls.clear();
    return all;
  }

  std::vector<std::string> calls;
  // Stays null until a capture_start arrives with a usable onData channel.
  std::shared_ptr<PageChannel> channel;
};

TEST_F(BridgeTest, MembersSendTheirCommandsWithNormalisedArguments) {
  auto window = open_app();
  ASSERT_TRUE(window);
  // Object.keys follows insertion order for such names, so this fixes the order of the members as
  // well as their names.
  EXPECT_EQ(evaluate(*window, "return Object.keys(window.__KESTRIN_DESKTOP__).join(',')"),
            "isDesktop,info,set,setPtt,onPtt,setKeys,onKey,notify,popup,onPopupClick,capture,"
            "setFullscreen");
  struct Case {
    const char* script;
    const char* sent;
  };
  // The arguments are compared as text, so the order of the keys counts too. Missing or falsy
  // strings become "" (a title of 0 does, while a body of 5 becomes "5"), truthy flags become
  // true, and fractions are cut: ttl 2.9 gives 2 and tierH 720.9 gives 720. A negative ttl passes
  // through as it is.
  const Case cases[] = {
      {"d.info()", "desktop_info {}"},
      {"d.set()", R"(desktop_set {"args":{}})"},
      {"d.set({closeToTray: false})", R"(desktop_set {"args":{"closeToTray":false}})"},
      {"d.setPtt(1)", R"(set_ptt {"enabled":true,"code":""})"},
      {"d.setKeys(null, 'KeyD')", R"(set_keys {"mute":"","deafen":"KeyD"})"},
      {"d.notify(0, 5)", R"(notify {"title":"","body":"5"})"},
      {"d.popup({})",
       R"(toast_push {"item":{"tag":"","title":"","body":"","avatar":"","color":"","ttl":0}})"},
      {"d.popup({tag: 't', ttl: 2.9})",
       R"(toast_push {"item":{"tag":"t","title":"","body":"","avatar":"","color":"","ttl":2}})"},
      {"d.popup({ttl: -4})",
       R"(toast_push {"item":{"tag":"","title":"","body":"","avatar":"","color":"","ttl":-4}})"},
      {"d.setFullscreen('yes')", R"(set_fullscreen {"on":true})"},
      {"d.capture.sources()", "capture_sources {}"},
      {"d.capture.thumbs()", R"(capture_thumbs {"ids":[]})"},
      {"d.capture.stop()", "capture_stop {}"},
      {"d.capture.key()", "capture_key {}"},
      {"d.capture.start({id: 42, tierH: 720.9, fps: '30', bitrate: 2.5e6, audio: 1})",
       R"(capture_start {"args":{"id":"42","tierH":720,"fps":30,"bitrate":2500000,"audio":true},)"
       R"("onData":{"__kestrinChannel":1}})"},
  };
  // All rows share one page. The log is emptied after each row, so a stray second command fails
  // the row that sent it.
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(*window, std::string("const d = window.__KESTRIN_DESKTOP__; return "
                                            "String(await ") +
                                    c.script + ")"),
              std::string(c.script).starts_with("d.setKeys") ? "true" : "null")
        << c.script;
    EXPECT_EQ(took(), c.sent) << c.script;
  }
  // Capture is offered on this platform.
  EXPECT_NE(evaluate(*window, "return navigator.userAgent").find("Linux"), std::string::npos);

  // A second run of the script leaves the first global.
  const std::string again = "const first = window.__KESTRIN_DESKTOP__;" +
                            std::string(bridge_script()) +
                            "return String(first === window.__KESTRIN_DESKTOP__)";
  EXPECT_EQ(evaluate(*window, again), "true");
}

TEST_F(BridgeTest, EventsReachTheirSubscribersUntilUnsubscribed) {
  auto window = open_app();
  ASSERT_TRUE(window);
  // Event details are normalised before a subscriber sees them: down 1 becomes true, a missing
  // down becomes false, and a null popup detail becomes an empty tag. A key event without what is
  // not delivered at all. The third ptt event comes after offPtt() and must leave no entry.
  EXPECT_EQ(evaluate(*window,
                     "const d = window.__KESTRIN_DESKTOP__; const got = [];"
                     "const offPtt = d.onPtt((v) => got.push('ptt ' + v));"
                     "d.onKey((v) => got.push('key ' + v));"
                     "d.onPopupClick((v) => got.push('click [' + v + ']'));"
                     "const fire = (n, detail) => dispatchEvent(new CustomEvent(n, {detail}));"
                     "fire('kestrin-ptt', {down: 1}); fire('kestrin-ptt', {});"
                     "fire('kestrin-key', {what: 'mute'}); fire('kestrin-key', {});"
                     "fire('kestrin-popup-click', {tag: 'x'}); fire('kestrin-popup-click', null);"
                     "offPtt(); fire('kestrin-ptt', {down: true});"
                     "dispatchEvent(new Event('kestrin-trim'));"
                     "return got.join(',')"),
            "ptt true,ptt false,key mute,click [x],click []");
  // Subscribing and unsubscribing send nothing, so the trim event's command is the only one in the
  // log.
  EXPECT_EQ(took(), "trim_memory {}");
}

TEST_F(BridgeTest, FullScreenIsEmulatedOverThePage) {
  auto window = open_app();
  ASSERT_TRUE(window);
  // The four changes are: a enters, a leaves as b takes over, b enters, b leaves. The repeated
  // request on a adds none. Once b has taken over, a must have lost the style, popover and class
  // it was given, and b must end with exactly its former "color:red".
  EXPECT_EQ(
      evaluate(
          *window,
          "const a = document.getElementById('a'), b = document.getElementById('b');"
          "let changes = 0; document.addEventListener('fullscreenchange', () => changes++);"
          "await a.requestFullscreen(); await a.requestFullscreen();"
          "const during = [document.fullscreenElement === a, a.classList.contains('tfs'),"
          "  a.style.position, a.getAttribute('popover'), document.fullscreenEnabled];"
          "await b.webkitRequestFullscreen();"
          "const restored = [a.hasAttribute('style'), a.hasAttribute('popover'), a.className];"
          "await document.exitFullscreen();"
          "let rejected = '';"
          "try { await document.exitFullscreen(); } catch (e) { rejected = e.name + ': ' + "
          "e.message; }"
          "return JSON.stringify([during, restored, b.getAttribute('style'), changes, rejected,"
          "  document.fullscreenElement]);"),
      R"([[true,true,"fixed","manual",true],[false,false,""],"color:red",4,)"
      R"("TypeError: Document not active",null])");
  EXPECT_EQ(took(),
            "set_fullscreen {\"on\":true}\nset_fullscreen {\"on\":false}\n"
            "set_fullscreen {\"on\":true}\nset_fullscreen {\"on\":false}");

  // Escape leaves, and so does taking the element out of the document (with the document told).
  EXPECT_EQ(
      evaluate(*window,
               "const a = document.getElementById('a');"
               "await a.requestFullscreen();"
               "const key = new KeyboardEvent('keydown', {key: 'Escape', cancelable: true});"
               "let pageSaw = false; addEventListener('keydown', () => pageSaw = true);"
               "dispatchEvent(key);"
               "const afterEscape = [document.fullscreenElement, key.defaultPrevented, pageSaw];"
               "await a.requestFullscreen();"
               "let docTold = false; document.addEventListener('fullscreenchange', (e) => {"
               "  if (e.target === document) docTold = true; });"
               "a.remove(); await new Promise((r) => setTimeout(r, 700));"
               "return JSON.stringify([afterEscape, document.fullscreenElement, docTold]);"),
      "[[null,true,false],null,true]");
  // The first pair comes from Escape, the second from removing a. The page's own keydown listener
  // sits on the same window and stays silent, so the bridge has to stop the event there as well as
  // prevent its default. An event on a removed element no longer bubbles to the document, which is
  // why the page checks for one aimed at the document itself.
  EXPECT_EQ(took(),
            "set_fullscreen {\"on\":true}\nset_fullscreen {\"on\":false}\n"
            "set_fullscreen {\"on\":true}\nset_fullscreen {\"on\":false}");
}

TEST_F(BridgeTest, TheInCallTrackerReportsOnlyTransitions) {
  auto window = open_app();
  ASSERT_TRUE(window);
  EXPECT_EQ(evaluate(*window,
                     "const P = window.RTCPeerConnection;"
                     "const one = new P({a: 1}), two = new P();"
                     "return JSON.stringify([P.__kestrin, P !== window.peerClass,"
                     "  one instanceof window.peerClass, one.config, P.generateCertificate()]);"),
            R"([true,true,true,{"a":1},"bound"])");
  struct Step {
    const char* script;
    const char* sent;
  };
  const Step steps[] = {
      {"peers[0].to('connecting')", "set_in_call {\"on\":true}"},
      {"peers[1].to('connected')", ""},
      {"peers[0].to('disconnected')", ""},  // still live
      {"peers[0].to('failed')", ""},        // the other one is live
      {"String(peers[1].close())", "set_in_call {\"on\":false}"},
      {"peers[0].to('connected')", "set_in_call {\"on\":true}"},
      {"peers[0].to('closed')", "set_in_call {\"on\":false}"},
  };
  for (const auto& step : steps) {
    evaluate(*window, std::string("return ") + step.script);
    EXPECT_EQ(took(), step.sent) << step.script;
  }
  // The wrapped close() must still call through to the real one, and only once.
  EXPECT_EQ(evaluate(*window, "return String(peers[1].closed)"), "1");
}

TEST_F(BridgeTest, OfflineBannerShowsOnTheSiteOnly) {
  auto window = open_app();
  ASSERT_TRUE(window);
  // The banner is looked up by its text among the body's direct children. A page without one
  // reports "none" for both states, the same as a hidden banner.
  const std::string toggle =
      "dispatchEvent(new Event('offline'));"
      "const banner = [...document.body.children].find((e) => e.textContent === "
      "'Connection lost. Reconnecting...');"
      "const shown = banner ? banner.style.display : 'none';"
      "dispatchEvent(new Event('online'));"
      "return shown + ' ' + (banner ? banner.style.display : 'none');";
  EXPECT_EQ(evaluate(*window, toggle), "block none");
  ASSERT_TRUE(
      load_page(*window, "<body><p>launcher</p></body>", "kestrin-app://localhost/index.html"));
  EXPECT_EQ(evaluate(*window, toggle), "none none");
}

TEST_F(BridgeTest, CaptureMessagesAreDecodedByKind) {
  auto window = open_app();
  ASSERT_TRUE(window);
  // The results go on window because a local variable would be gone by the next evaluate(). The
  // event callback throws on purpose: messages after it must still be delivered.
  EXPECT_EQ(evaluate(*window,
                     "window.got = [];"
                     "await window.__KESTRIN_DESKTOP__.capture.start({id: 'screen:1'}, {"
                     "  video: (key, pts, bytes) => got.push(['v', key, pts, Array.from(bytes)]),"
                     "  audio: (samples) => got.push(['a', Array.from(samples)]),"
                     "  event: (e) => { got.push(['e', e]); if (e.t === 'boom') throw 1; } });"
                     "return 'started'"),
            "started");
  ASSERT_TRUE(channel);
  // The first byte is the kind. Video has a key-frame byte, an eight-byte little-endian time and
  // then the data, so 0x10 0x27 reads as 0x2710, or 10000. Sound is little-endian floats straight
  // after the kind byte.
  const std::vector<std::vector<std::uint8_t>> messages = {
      {1, 1, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB},  // key frame at 10000 us
      {2, 0, 0, 0x80, 0x3F},                             // one sample, 1.0f
      {3, '{', '"', 't', '"', ':', '"', 'b', 'o', 'o', 'm', '"', '}'},
      {3, '{', 'x'},  // not JSON: dropped
      {9, 1, 2},      // unknown kind
      {},
      {1, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // delta frame, empty
  };
  for (const auto& message : messages) ASSERT_TRUE(channel->send(message).ok());
  std::string got;
  // Four of the seven messages count, and the last one sent is among them, so a full list also
  // shows that the bad ones before it did not stop delivery.
  ASSERT_TRUE(run_until([&] {
    got = evaluate(*window, "return got.length === 4 ? JSON.stringify(got) : ''");
    return !got.empty();
  }));
  EXPECT_EQ(got, R"([["v",true,10000,[170,187]],["a",[1]],["e",{"t":"boom"}],["v",false,1,[]]])");
}

}  // namespace
}  // namespace kestrin::shell::testing
