// The launcher page of ui/ in the real engine, against a local HTTPS server standing in for
// the web application. The page is served as the build packs it, with test hosts under
// ".localhost", which the engine's resolver sends to the loopback addresses; the server
// listens on port 443 there, with a certificate the engine is told to accept in these tests
// only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "fixture.h"
#include "https_server.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;

// The fixture and the test expectations are all built from these names. kRoot is also the address
// the tests expect the page to open when next is missing, empty or refused.
const std::string kAppHost = "app.kestrin.localhost";
const std::string kSiteDomain = "kestrin.localhost";
const std::string kRoot = "https://" + kAppHost + "/";

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content has to check for that.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Notes each change of the status line with the page's clock, from the page's first moment.
constexpr const char* kStatusRecorder =
    "window.statusChanges = [];"
    "document.addEventListener('DOMContentLoaded', () => {"
    "  const status = document.getElementById('status');"
    "  new MutationObserver(() => statusChanges.push([performance.now(), status.textContent]))"
    "      .observe(status, {childList: true, characterData: true, subtree: true});"
    "});";

// Compared with the page's whole status line, so a change of the wording in the page has to be
// made here too.
std::string try_text(int tries) {
  return "Can't reach Kestrin. Waiting for your connection (try " + std::to_string(tries) + ").";
}

// Each test gets its own app whose launcher page comes from memory. The site is not running until
// a test calls start_site, which needs the app built by SetUp; until then connections to port 443
// are expected to fail.
class LauncherTest : public ShellTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, but TearDown still runs, then with no
    // site to reset.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    page_ = read_text(KESTRIN_UI_DIR "/index.html");
    ASSERT_FALSE(page_.empty()) << "cannot read " KESTRIN_UI_DIR "/index.html";
    page_ = replace_all(page_, "@KESTRIN_APP_HOST@", kAppHost);
    page_ = replace_all(page_, "@KESTRIN_SITE_DOMAIN@", kSiteDomain);
    // Catches a placeholder added to the page but not filled in here, which would otherwise show
    // up only as an odd host in some test.
    ASSERT_EQ(page_.find("@KESTRIN_"), std::string::npos);
    logo_ = read_text(KESTRIN_UI_DIR "/mark.svg");

    char program[] = "kestrin_gtk_tests";
    char* argv[] = {program, nullptr};
    context::AppContext context = test_context();
    auto built =
        AppBuilder()
            .args(1, argv)
            .asset_loader([this](std::string_view path) -> Result<context::AssetStore::Asset> {
              // The loader captures the fixture and hands out its page_ and logo_, so both must
              // stay in place as long as the app can ask for assets. A path other than these two
              // is an error.
              if (path == "/index.html") return context::AssetStore::Asset{"text/html", page_};
              if (path == "/mark.svg") return context::AssetStore::Asset{"image/svg+xml", logo_};
              return make_error("asset not found");
            })
            .build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
  }

  void TearDown() override {
    // The server is stopped here and not left to the destructor: members are destroyed in reverse
    // order, so favicon_status_ would go before site_, whose handler reads it.
    ShellTest::TearDown();
    site_.reset();
  }

  // The web application's stand-in on port 443; an error (the test is then skipped) when
  // that port cannot be bound here. trusted: the engine accepts its certificate.
  Result<void> start_site(bool trusted = true) {
    HttpsServer::Options options;
    options.hosts = {kAppHost, kSiteDomain, "other." + kSiteDomain};
    // Both loopback addresses are served, since a test host may resolve to either of them.
    options.addresses = {"::1", "127.0.0.1"};
    options.port = 443;
    auto started = HttpsServer::start(options, [this](const HttpRequest& request) {
      // Matched by prefix because the page's probe carries a query after the path. The answer's
      // status is read anew for each request, so a test can change it while the server runs.
      if (request.target.starts_with("/favicon.ico")) {
        return HttpReply{favicon_status_.load(), "image/x-icon", ""};
      }
      return HttpReply{200, "text/html", "<!doctype html><title>web app</title>"};
    });
    if (!started) return std::move(started).take_error();
    site_ = std::move(*started);
    if (trusted) {
      // The engine keeps these exceptions per host, so each name a test may navigate to needs its
      // own.
      for (const auto& host : options.hosts) {
        webkit_web_context_allow_tls_certificate_for_host(gtk::native_web_context(*app_),
                                                          site_->certificate(), host.c_str());
      }
    }
    return {};
  }

  // The query is appended as it is: the caller brings the leading "?" and encodes the value. The
  // counter keeps labels distinct when a test opens several windows, as in launcher-1 and
  // launcher-2.
  std::shared_ptr<Window> open_launcher(const std::string& query) {
    WindowOptions options;
    options.label = "launcher-" + std::to_string(++windows_);
    options.inner_size = {640, 480};
    options.url = "index.html" + query;
    options.initialization_script = kStatusRecorder;
    return open(options);
  }

  // A failed read gives an empty string, which equals no expected address, so wait_for_url simply
  // goes on waiting.
  std::string url(Window& window) { return window.webview().url().value_or(""); }

  bool wait_for_url(Window& window, const std::string& expected,
                    std::chrono::milliseconds timeout = 10s) {
    return run_until([&] { return url(window) == expected; }, timeout);
  }

  // Message, status line and the button's display as set on it (else as styled), joined by "|".
  std::string page_state(Window& window) {
    // An empty part still keeps its place: "Connecting...||none" is a page with an empty status
    // line and a hidden button.
    return evaluate(window,
                    "const text = id => document.getElementById(id).textContent;"
                    "const button = document.getElementById('retry');"
                    "return [text('message'), text('status'),"
                    "        button.style.display || getComputedStyle(button).display].join('|')");
  }

  // Runs the loop until the page has noted count status changes; their times (ms, page clock).
  std::vector<double> wait_for_status_changes(Window& window, std::size_t count,
                                              std::chrono::milliseconds timeout = 15s) {
    // On a timeout the result holds fewer times than asked for, and it can hold more if several
    // changes came between two looks, so callers check the size.
    std::vector<double> times;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string listed =
          evaluate(window, "return statusChanges.map(change => change[0]).join(',')");
      // Each look reads the whole list again. With no changes yet the text is empty and getline
      // yields no field, so stod never gets an empty string.
      times.clear();
      std::istringstream fields(listed);
      for (std::string field; std::getline(fields, field, ',');) times.push_back(std::stod(field));
      if (times.size() >= count) break;
      // Turns the main loop between looks, so that the page's timers and connections can proceed.
      run_for(50ms);
    }
    return times;
  }

  // The index counts from 0 and must be below the number of changes already waited for; beyond
  // that the script would index into undefined.
  std::string status_text(Window& window, std::size_t index) {
    return evaluate(window, "return statusChanges[" + std::to_string(index) + "][1]");
  }

  // Same clock as the times in statusChanges, so the two can be subtracted. It starts anew with
  // each document.
  double page_clock(Window& window) {
    return std::stod(evaluate(window, "return String(performance.now())"));
  }

  std::string page_;
  std::string logo_;
  std::unique_ptr<HttpsServer> site_;
  std::atomic<int> favicon_status_{200};
  int windows_ = 0;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on without a site.
#define START_SITE_OR_SKIP(...)                                                  \
  do {                                                                           \
    if (auto started = start_site(__VA_ARGS__); !started) {                      \
      GTEST_SKIP() << "no HTTPS stand-in on port 443 here: " << started.error(); \
    }                                                                            \
  } while (false)

TEST_F(LauncherTest, UnreachableSiteWaitsAndCountsTriesAboutThreeSecondsApart) {
  const std::string next = kRoot + "rooms/1";
  auto window = open_launcher("?next=" + percent_encode(next));
  ASSERT_TRUE(window);
  const auto times = wait_for_status_changes(*window, 2);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(status_text(*window, 0), try_text(1));
  EXPECT_EQ(status_text(*window, 1), try_text(2));
  // The lower limit leaves 100 ms of slack on the 3 s wait; the upper one stays below two waits.
  EXPECT_GE(times[1] - times[0], 2900);
  EXPECT_LT(times[1] - times[0], 6000);
  EXPECT_EQ(page_state(*window), "Reconnecting...|" + try_text(2) + "|inline-block");
  // The launcher stays on its own address while it waits, with next still in the query.
  EXPECT_EQ(url(*window), "kestrin-app://localhost/index.html?next=" + percent_encode(next));
}

TEST_F(LauncherTest, SiteWithACertificateTheEngineDoesNotTrustCountsAsUnreachable) {
  START_SITE_OR_SKIP(/*trusted=*/false);
  auto window = open_launcher("");
  ASSERT_TRUE(window);
  ASSERT_EQ(wait_for_status_changes(*window, 1).size(), 1u);
  EXPECT_EQ(status_text(*window, 0), try_text(1));
  // The handshake fails before any HTTP is sent, so the refused probe shows up only in the
  // handshake count. That count has just a lower limit, as the engine may connect more than once.
  EXPECT_TRUE(site_->requests().empty());
  EXPECT_GE(site_->failed_handshakes(), 1);
}

TEST_F(LauncherTest, AnyAnswerOfTheSiteHandsOverToNextAndLeavesNoHistory) {
  START_SITE_OR_SKIP();
  for (const int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    favicon_status_ = status;
    // The server's list grows over the rounds, so each round looks only behind what was there
    // before: the second starts at index 2 and expects 4 requests in all.
    const std::size_t seen = site_->requests().size();
    // The escaped space has to reach the server still as %20, which would fail if the page decoded
    // next once too often.
    const std::string next = kRoot + "rooms/" + std::to_string(status) + "?invite=a%20b";
    auto window = open_launcher("?next=" + percent_encode(next));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_url(*window, next)) << url(*window);
    // A history length of 1 means the web app took the launcher's entry, so going back cannot
    // return to the launcher.
    EXPECT_EQ(evaluate(*window, "return document.title + ' ' + history.length"), "web app 1");

    const auto requests = site_->requests();
    ASSERT_EQ(requests.size(), seen + 2);
    const HttpRequest& probe = requests[seen];
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(probe.host, kAppHost);
    EXPECT_TRUE(std::regex_match(probe.target, std::regex(R"(/favicon\.ico\?_=\d{13})")))
        << probe.target;
    EXPECT_EQ(requests[seen + 1].target, "/rooms/" + std::to_string(status) + "?invite=a%20b");
    gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
  }
}

TEST_F(LauncherTest, NextIsKeptOnlyForHttpsOnTheMakersDomain) {
  START_SITE_OR_SKIP();
  const auto next = [](const std::string& target) { return "?next=" + percent_encode(target); };
  struct Case {
    std::string query;
    std::string opened;
  };
  // The refused hosts each defeat a simpler check: evilkestrin.localhost ends with the domain but
  // without a dot before it, and kestrin.localhost.evil.test only begins with it. The http case
  // has the right host and fails on the scheme alone.
  const Case cases[] = {
      {"", kRoot},
      {"?next=", kRoot},
      {next("https://other.kestrin.localhost/x?y=1#z"), "https://other.kestrin.localhost/x?y=1#z"},
      {next("https://kestrin.localhost/y"), "https://kestrin.localhost/y"},
      {next("https://APP.Kestrin.localhost/Up"), kRoot + "Up"},  // the host as parsed
      {next("http://app.kestrin.localhost/x"), kRoot},
      {next("https://evilkestrin.localhost/"), kRoot},
      {next("https://kestrin.localhost.evil.test/"), kRoot},
      {next("/rooms/1"), kRoot},
      {next("javascript:alert(1)"), kRoot},
      {next("not a url"), kRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto window = open_launcher(c.query);
    ASSERT_TRUE(window);
    // An expectation, not an assertion, so one wrong target does not keep the remaining cases from
    // running.
    EXPECT_TRUE(wait_for_url(*window, c.opened)) << url(*window);
    gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
  }
}

TEST_F(LauncherTest, ProbeCannotOverlapItselfAndTimesOutAfterSixSeconds) {
  START_SITE_OR_SKIP();
  // Held requests are received and listed but not answered, which keeps the probe pending.
  site_->hold(true);
  const std::string next = kRoot + "rooms/held";
  auto window = open_launcher("?next=" + percent_encode(next));
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_until([&] { return site_->requests().size() == 1; }));
  // Read after the request has arrived, so a little later than the probe's start; hence the limit
  // of 5500 below rather than the full 6000.
  const double probe_seen = page_clock(*window);

  // A click on "Try now" and an "online" event during the probe start nothing.
  evaluate(*window,
           "document.getElementById('retry').click(); document.getElementById('retry').click();"
           "dispatchEvent(new Event('online')); return 1");
  // Gives a wrongly started second probe time to reach the server before the count is checked.
  run_for(500ms);
  EXPECT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(page_state(*window), "Connecting...||none");

  // Unanswered, the probe gives up after 6 s and counts as a failed try.
  const auto times = wait_for_status_changes(*window, 1, 10s);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - probe_seen, 5500);
  EXPECT_EQ(page_state(*window), "Reconnecting...|" + try_text(1) + "|inline-block");

  // The retry finds the site answering.
  site_->hold(false);
  // The next try is due about 3 s after the failed one, well within the 10 s that wait_for_url
  // allows.
  EXPECT_TRUE(wait_for_url(*window, next)) << url(*window);
}

TEST_F(LauncherTest, TryNowAndOnlineWhileWaitingProbeAtOnceAndReplaceTheRetry) {
  for (const std::string trigger :
       {"document.getElementById('retry').click()", "dispatchEvent(new Event('online'))"}) {
    SCOPED_TRACE(trigger);
    auto window = open_launcher("");
    ASSERT_TRUE(window);
    ASSERT_EQ(wait_for_status_changes(*window, 1).size(), 1u);
    run_for(1000ms);  // well inside the 3 s wait
    // The time is taken in the same script as the trigger, so the delay of the evaluate call does
    // not enter the measurement.
    const double triggered = std::stod(evaluate(*window, trigger + "; return performance.now()"));
    // Three changes: the failure before the trigger, the one it causes and the one of the
    // following retry. Counted from the first failure they fall at about 1 s and 4 s; a leftover
    // retry would add one at 3 s, only 2 s after the second.
    const auto times = wait_for_status_changes(*window, 3);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_LT(times[1] - triggered, 1000) << "the trigger did not probe at once";
    // Had the earlier retry stayed scheduled, it would have probed about 2 s after the
    // trigger's probe.
    EXPECT_GE(times[2] - times[1], 2900);
    EXPECT_EQ(status_text(*window, 2), try_text(3));
    gtk_widget_destroy(GTK_WIDGET(gtk::native_window(*window)));
  }
}

TEST_F(LauncherTest, TryNowHandsOverAtOnceWhenTheSiteIsBack) {
  const std::string next = kRoot + "rooms/back";
  auto window = open_launcher("?next=" + percent_encode(next));
  ASSERT_TRUE(window);
  ASSERT_EQ(wait_for_status_changes(*window, 1).size(), 1u);
  // Started only after the first failure has been seen, so the page is already waiting when the
  // site comes up.
  START_SITE_OR_SKIP();
  // Measured with the test's clock, since the page's clock is lost with the launcher document at
  // the handover.
  const auto clicked = std::chrono::steady_clock::now();
  evaluate(*window, "document.getElementById('retry').click(); return 1");
  ASSERT_TRUE(wait_for_url(*window, next)) << url(*window);
  // The limit lies below the 3 s wait, so that a handover by the scheduled retry is not taken for
  // one by the click.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2500ms) << "handed over by the retry";
}

}  // namespace
}  // namespace kestrin::shell::testing
