/*
 * Checks the decisions behind the main window: which addresses are trusted, where a navigation or
 * a new window goes, where an off-screen window is put back, which permissions and menu items are
 * granted, and what a failed load leads to. The functions are called with plain values, so no
 * window or web view is needed. Most tests are tables whose rows run through hosts, which fills in
 * the configured host names. The navigation and new-window rows are then parsed to a url::Url,
 * while trust and permission checks get the raw text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/web_app.h"
#include "build_config.h"

namespace kestrin {
namespace {

// "{app}" and "{site}" stand for the hosts this build was configured with.
std::string hosts(std::string text) {
  // The site marker is replaced in the result of the app marker, so one text may use both.
  for (auto [marker, host] : {std::pair{std::string_view("{app}"), build::app_host},
                              std::pair{std::string_view("{site}"), build::site_domain}}) {
    // The search starts from the beginning after each replacement, so a host must not contain its
    // own marker, or the loop would not end.
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) {
      text.replace(at, marker.size(), host);
    }
  }
  return text;
}

// Text that does not parse is reported, and an empty Url is returned so that the rest of the table
// still runs.
url::Url parsed(const std::string& text) {
  auto result = url::parse(text);
  EXPECT_TRUE(result.ok()) << text;
  return result.ok() ? *result : url::Url{};
}

TEST(MainWindowUrls, PercentEncodingAndTheLauncherAddresses) {
  // Letters, digits and - _ . ~ stay as they are. Everything else is encoded byte by byte with
  // upper-case hex digits, so é, two bytes in UTF-8, becomes %C3%A9.
  EXPECT_EQ(percent_encode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f#g"), "a%20b%2Fc%3Fd%3De%26f%23g");
  EXPECT_EQ(percent_encode("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");

  // The whole address is encoded to stay inside the value of next. A bare # would start the
  // fragment of the launcher's own address and cut the value off there. launcher_url gives a
  // relative address, reconnect_url a full one.
  EXPECT_EQ(launcher_url("https://app.example/#join/x"),
            "index.html?next=https%3A%2F%2Fapp.example%2F%23join%2Fx");
  EXPECT_EQ(reconnect_url("https://app.example/room?id=1"),
            "kestrin-app://localhost/index.html?next=https%3A%2F%2Fapp.example%2Froom%3Fid%3D1");
  EXPECT_EQ(WEB_APP_ROOT, hosts("https://{app}/"));
}

TEST(MainWindowUrls, TrustedIsAPlainPrefixOfATrustedOrigin) {
  const struct {
    std::string text;
    bool trusted;
  } cases[] = {
      {"https://{app}", true},
      {"https://{app}/", true},
      {"https://{app}/room/1?x#y", true},
      {"https://{site}/about", true},
      {"https://{site}.evil.example/", false},  // a further host label
      {"https://{app}.evil.example", false},
      {"https://{app}:443/", false},  // no parsing: the port form is another text
      {"https://{app}@evil.example/", false},
      {"http://{app}/", false},
      {"HTTPS://{app}/", false},         // no case folding
      {"https://other.{site}/", false},  // no subdomains beyond the two origins
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_url(hosts(c.text)), c.trusted) << hosts(c.text);
  }
}

TEST(MainWindowGuards, NavigationDecisions) {
  using enum NavigationDecision;
  // Subdomains of the site may be opened here, though is_trusted_url turns them down: staying in
  // the window does not make a page trusted. Web and mail addresses from elsewhere go to the
  // system, while schemes such as file and javascript are dropped and not passed on.
  const struct {
    std::string url;
    NavigationDecision decision;
  } cases[] = {
      {"https://{app}/channels/1", kAllow},
      {"https://{site}/", kAllow},
      {"https://deep.sub.{site}/x", kAllow},
      {"https://APP.{site}/", kAllow},           // the parser lower-cases the host
      {"https://evil{site}/", kOpenExternally},  // ends with the domain, no dot before it
      {"https://{site}.evil.example/", kOpenExternally},
      {"http://{app}/", kOpenExternally},  // a site page, but not over https
      {"kestrin-app://localhost/index.html?next=x", kAllow},
      {"about:blank", kAllow},
      {"data:text/html,<p>hi</p>", kAllow},
      {"blob:https://{app}/1b4e28ba-2fa1-11d2-883f-0016d3cca427", kAllow},
      {"http://other.example/page", kOpenExternally},
      {"https://other.example/page", kOpenExternally},
      {"mailto:someone@example.com", kOpenExternally},
      {"http://localhost:8080/", kOpenExternally},  // not where the embedded pages come from
      {"javascript:alert(1)", kDeny},
      {"file:///etc/passwd", kDeny},
      {"kestrin://join/ABC", kDeny},
      {"ftp://example.com/", kDeny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(parsed(hosts(c.url))), c.decision) << hosts(c.url);
  }
}

TEST(MainWindowGuards, NewWindowDecisions) {
  using enum NewWindowDecision;
  // Stricter than navigation: about:blank and the kestrin-app pages may load in the main window,
  // but a request to open them in a new one is ignored.
  const struct {
    std::string url;
    NewWindowDecision decision;
  } cases[] = {
      {"https://{app}/invite/1", kLoadInMainWindow},
      {"https://blog.{site}/", kLoadInMainWindow},
      {"https://other.example/", kOpenExternally},
      {"http://{app}/", kOpenExternally},
      {"mailto:a@example.com", kOpenExternally},
      {"file:///tmp/x", kIgnore},
      {"about:blank", kIgnore},
      {"javascript:void(0)", kIgnore},
      {"kestrin-app://localhost/toast.html", kIgnore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_new_window(parsed(hosts(c.url))), c.decision) << hosts(c.url);
  }
}

TEST(MainWindowPlacement, WindowsOffEveryMonitorComeBackToThePrimary) {
  using MonitorArea = shell::PhysicalRect;
  using shell::PhysicalPosition;
  using shell::PhysicalSize;
  // A rectangle is its position, then its size: right covers x from 1920 up to, but not including,
  // 4480.
  const MonitorArea left{{0, 0}, {1920, 1080}};
  const MonitorArea right{{1920, 0}, {2560, 1440}};
  const std::vector<MonitorArea> two{left, right};
  const struct {
    const char* name;
    PhysicalPosition position;
    PhysicalSize size;
    std::vector<MonitorArea> monitors;
    std::optional<MonitorArea> primary;
    // Size first, then position. Empty means that no new placement is given, either because the
    // window can be reached or because there is no monitor to move it to.
    std::optional<WindowPlacement> placement;
  } cases[] = {
      {"below both monitors", {100, 2000}, {1200, 800}, two, left, {{{1200, 800}, {360, 140}}}},
      {"larger than the primary",
       {5000, 5000},
       {2400, 1400},
       {left},
       left,
       {{{1920, 1080}, {0, 0}}}},
      {"left half off screen, title bar on", {-600, 100}, {1200, 800}, {left}, left, {}},
      {"reference point on the second monitor", {3000, 500}, {800, 600}, two, left, {}},
      {"reference point on the right edge",
       {1320, 100},
       {1200, 800},
       {left},
       left,
       {{{1200, 800}, {360, 140}}}},
      {"reference point on the bottom edge",
       {100, 1020},
       {1200, 800},
       {left},
       left,
       {{{1200, 800}, {360, 140}}}},
      {"one pixel inside the bottom edge", {100, 1019}, {1200, 800}, {left}, left, {}},
      {"short window: its own height counts, not 60", {100, 1030}, {1200, 40}, {left}, left, {}},
      {"no monitors", {100, 2000}, {1200, 800}, {}, left, {}},
      {"no primary monitor", {100, 2000}, {1200, 800}, two, std::nullopt, {}},
      {"centred on a primary that is not at the origin",
       {-5000, 0},
       {1200, 800},
       two,
       right,
       {{{1200, 800}, {2600, 320}}}},
      {"extreme coordinates do not overflow",
       {INT32_MAX, INT32_MAX},
       {UINT32_MAX, UINT32_MAX},
       {left},
       left,
       {{{1920, 1080}, {0, 0}}}},
  };
  // The reference point is half the width across and 60 down, or the window's height if that is
  // less. At x 1320 with width 1200 it is 1320 + 600 = 1920, just outside the left monitor; at y
  // 1019 it is 1079, still inside. A lost window is cut to the primary's size and centred: (1920 -
  // 1200) / 2 = 360, and on the right monitor 1920 + (2560 - 1200) / 2 = 2600. INT32_MAX plus half
  // of UINT32_MAX does not fit 32 bits, so the sum needs a wider type.
  for (const auto& c : cases) {
    EXPECT_EQ(ensure_main_window_on_screen(c.position, c.size, c.monitors, c.primary), c.placement)
        << c.name;
  }
}

TEST(MainWebViewHandlers, PermissionsOnlyForMediaAndNotificationsOfTrustedPages) {
  using enum shell::PermissionKind;
  using enum shell::PermissionAnswer;
  // Three things have to hold together: the kind is one of the three granted, the requesting
  // origin is trusted, and so is the page around it. A trusted frame in a foreign page is refused,
  // as is a foreign frame in a trusted page.
  const struct {
    shell::PermissionKind kind;
    std::string requesting;
    std::string page;
    shell::PermissionAnswer state;
  } cases[] = {
      {kMicrophone, "https://{app}/", "https://{app}/room/1", kAllow},
      {kCamera, "https://{app}/", "https://{app}/room/1", kAllow},
      {kNotifications, "https://{site}/", "https://{app}/", kAllow},
      {kMicrophone, "https://embed.example/", "https://{app}/room/1", kDeny},  // foreign frame
      {kCamera, "https://{app}/", "https://other.example/", kDeny},
      {kMicrophone, "https://{app}/", "", kDeny},  // page unknown
      {kMicrophone, "https://{site}.evil.example/", "https://{app}/", kDeny},
      {kGeolocation, "https://{app}/", "https://{app}/", kDeny},
      {kClipboardRead, "https://{app}/", "https://{app}/", kDeny},
      {kOther, "https://{app}/", "https://{app}/", kDeny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_permission(c.kind, hosts(c.requesting), hosts(c.page)), c.state)
        << static_cast<int>(c.kind) << " " << hosts(c.requesting) << " in " << hosts(c.page);
  }
}

TEST(MainWebViewHandlers, ContextMenuKeepsOnlyClipboardItems) {
  using enum shell::ContextMenuItemKind;
  using shell::ContextMenuItemKind;
  // The positions matter, as the expected replies refer to them: cut 1, copy 2, paste 3, select
  // all 5, and items of other kinds at 0, 4 and 6.
  const std::vector<ContextMenuItemKind> editable_menu = {kOther, kCut,       kCopy, kPaste,
                                                          kOther, kSelectAll, kOther};
  const struct {
    const char* name;
    std::vector<ContextMenuItemKind> items;
    bool editable;
    // The indexes to remove, then whether anything is left to show. They run from high to low, so
    // that removing one does not shift those still to come. Without an editable field copy alone
    // stays: from the seven items 6, 5, 4, 3, 1 and 0 go.
    shell::ContextMenuReply edit;
  } cases[] = {
      {"selected text", {kOther, kCopy, kOther}, false, {{2, 0}, true}},
      {"input field", editable_menu, true, {{6, 4, 0}, true}},
      {"cut and paste over text that cannot be edited",
       editable_menu,
       false,
       {{6, 5, 4, 3, 1, 0}, true}},
      {"image without a copy item", {kOther, kOther}, false, {{1, 0}, false}},
      {"input field offering only paste", {kPaste}, true, {{}, true}},
      {"empty menu", {}, true, {{}, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_context_menu(c.items, c.editable), c.edit) << c.name;
  }

  // Case is ignored, but the rest has to match exactly: "select all" with a space is kOther and
  // would be removed from the menu.
  EXPECT_EQ(context_menu_item_kind("Copy"), kCopy);
  EXPECT_EQ(context_menu_item_kind("selectAll"), kSelectAll);
  EXPECT_EQ(context_menu_item_kind("PASTE"), kPaste);
  EXPECT_EQ(context_menu_item_kind("cut"), kCut);
  EXPECT_EQ(context_menu_item_kind("select all"), kOther);
  EXPECT_EQ(context_menu_item_kind("openLink"), kOther);
}

TEST(MainWebViewHandlers, FailedHttpsLoadsGoBackToTheLauncher) {
  const struct {
    // The address, whether the load was cancelled, and the error text. A cancelled load gives no
    // target even for https. Neither does a kestrin-app page, for which the launcher would only
    // lead back to itself.
    shell::LoadFailure failure;
    std::optional<std::string> target;
  } cases[] = {
      {{"https://app.example/room/1", false, "failed"},
       "kestrin-app://localhost/index.html?next=https%3A%2F%2Fapp.example%2Froom%2F1"},
      {{"https://app.example/room/1", true, "failed"}, std::nullopt},  // cancelled
      {{"http://app.example/", false, "failed"}, std::nullopt},
      {{"kestrin-app://localhost/index.html", false, "failed"}, std::nullopt},
      {{"https:/", false, "failed"}, std::nullopt},
      {{"", false, "failed"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_target(c.failure), c.target) << c.failure.url;
  }
}

}  // namespace
}  // namespace kestrin
