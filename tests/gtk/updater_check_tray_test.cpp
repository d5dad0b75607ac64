// The tray's "Check for updates" end to end: the program's tray item on a real session bus,
// clicked through its D-Bus menu as the desktop's tray host does, checks a local HTTPS feed
// with the real updater, and what the check found reaches a notification server of the
// test's own.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../updater_test_support.h"
#include "app/commands.h"
#include "app/tray.h"
#include "context/window_icon.h"
#include "desktop_side.h"
#include "fixture.h"
#include "https_server.h"
#include "shell/facility_features.h"
#include "shell/updater.h"
#include "updater/upd.h"
#include "updater/updater.h"

namespace kestrin::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin::testing::feed_json;
using kestrin::testing::make_temp_folder;
using kestrin::testing::MinisignKey;
using kestrin::testing::read_text;
using kestrin::testing::write_text;

constexpr const char* kIdentifier = "com.kestrin.desktop.update-check-test";
constexpr const char* kPackage = "#!/bin/sh\necho the new build\n";
const std::string kCouldNot = "Kestrin could not check for updates: ";

// The update feed and its package, as the test sets them; answered on the server's threads.
class Site {
 public:
  void set(int status, std::string feed, std::string package = kPackage) {
    std::lock_guard lock(mutex_);
    status_ = status;
    feed_ = std::move(feed);
    package_ = std::move(package);
  }
  HttpReply answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/latest.json") return {status_, "application/json", feed_};
    if (request.target == "/kestrin.AppImage") return {200, "application/octet-stream", package_};
    return {404, "text/plain", ""};
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string feed_, package_;
};

class UpdateCheckOverTheTray : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    HttpsServer::Options options;
    options.hosts = {"localhost"};
    auto server = HttpsServer::start(
        options, [this](const HttpRequest& request) { return site_.answer(request); });
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The program trusts the server's certificate authority, and only it.
    GTlsCertificate* authority = g_tls_certificate_get_issuer(server_->certificate());
    ASSERT_TRUE(authority);
    gchar* pem = nullptr;
    g_object_get(authority, "certificate-pem", &pem, nullptr);
    write_text(folder_ / "ca.pem", pem);
    g_free(pem);
    ASSERT_TRUE(run_until([&] { return notifications_.named(); }, 5s));
  }

  void TearDown() override {
    watcher_.reset();
    ShellTest::TearDown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->port()) + path;
  }

  // The program's shell with this update key, its tray on the bus and the updater started.
  void start_program(const std::string& pubkey) {
    fs::remove(log_file());
    context::AppContext context;
    context.config.product_name = "Kestrin";
    context.config.version = "0.4.1";
    context.config.identifier = kIdentifier;
    context.config.plugins.emplace_back(
        "updater", nlohmann::ordered_json{{"endpoints", {url("/latest.json")}},
                                          {"pubkey", pubkey},
                                          {"windows", {{"installMode", "passive"}}}});
    auto icon = context::load_icon_at_size(context::embedded_icon_images(), 32);
    ASSERT_TRUE(icon);
    context.default_window_icon = std::move(*icon);

    UpdaterOptions options;
    options.test_ca_bundle = folder_ / "ca.pem";
    char program[] = "kestrin";
    char* argv[] = {program, nullptr};
    auto built = AppBuilder()
                     .args(1, argv)
                     .feature(task_runtime_feature())
                     .feature(notifications_feature({"Kestrin", "", ""}))
                     .feature(updater_feature(options))
                     .build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->managed().manage(std::make_unique<Upd>());

    start_watcher();
    shell::App& app = *app_;
    ASSERT_TRUE(
        create_tray(app, shell_tray_actions(app, [&app] { updater::on_tray_update(app); })));
    ASSERT_TRUE(run_until([&] { return !watcher_->item_service().empty(); }))
        << "the item never registered";
    // The periodic check waits 15 s: nothing but the clicks reaches the feed here.
    updater::start_updater(app);
  }

  // The desktop's side: a tray host of its own, answered while the loop runs.
  void start_watcher() {
    watcher_ = std::make_unique<TrayWatcher>(
        [this](const std::function<bool()>& done) { return run_until(done, 10s); });
    ASSERT_TRUE(watcher_->ok());
  }

  void click_check_for_updates() {
    const gint32 id = watcher_->item_id("Check for updates");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(watcher_->click_item(id));
  }

  // Clicks the item and waits for the notification it brings; its body.
  std::string body_after_click() {
    const std::size_t before = notifications_.shown().size();
    click_check_for_updates();
    if (!run_until([&] { return notifications_.shown().size() > before; }, 20s)) return "none";
    const NotificationServer::Shown shown = notifications_.shown().back();
    EXPECT_EQ(shown.summary, "Kestrin");
    return shown.body;
  }

  static fs::path log_file() {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / kIdentifier / "updater.log";
  }
  // The log's messages, without their times.
  static std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream text(read_text(log_file()));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  // set_in_call as the page calls it, through the program's command dispatcher.
  void set_in_call(bool on) {
    CommandEnv env;
    env.upd = &app_->managed().state<Upd>();
    CommandTable table;
    add_desktop_commands(table, env);
    env.commands = &table;
    std::optional<bool> resolved;
    auto responder =
        std::make_shared<Responder>([&resolved](bool ok, std::string) { resolved = ok; });
    auto invoke = make_invoke("set_in_call", on ? R"({"on":true})" : R"({"on":false})", "main",
                              responder, nullptr);
    ASSERT_TRUE(invoke);
    ASSERT_TRUE(invoke_handler(env, *invoke));
    EXPECT_EQ(resolved, true);
  }

  fs::path folder_ = make_temp_folder("kestrin-update-check-tray");
  Site site_;
  std::unique_ptr<HttpsServer> server_;
  NotificationServer notifications_;
  std::unique_ptr<TrayWatcher> watcher_;
};

TEST_F(UpdateCheckOverTheTray, TellsWhatTheCheckFound) {
  const MinisignKey key, other_key;
  start_program(key.pubkey_base64());
  const std::string package_url = url("/kestrin.AppImage");

  site_.set(503, "busy");
  EXPECT_EQ(body_after_click(), kCouldNot + "the update server could not be reached.");
  ASSERT_FALSE(log_lines().empty());
  EXPECT_TRUE(log_lines().back().starts_with("check failed: download: " + url("/latest.json")))
      << log_lines().back();
  EXPECT_NE(log_lines().back().find("503"), std::string::npos) << log_lines().back();

  site_.set(200, feed_json("0.5.0", package_url, other_key.sign_base64(kPackage)));
  EXPECT_EQ(body_after_click(), kCouldNot + "the update's signature did not verify.");
  EXPECT_TRUE(log_lines().back().starts_with(
      "check failed: download or signature check failed: signature: "))
      << log_lines().back();

  site_.set(200, feed_json("0.4.1", package_url, key.sign_base64(kPackage)));
  EXPECT_EQ(body_after_click(), "Kestrin is up to date (v0.4.1).");
  EXPECT_EQ(log_lines().back(), "up to date");

  // During a call the click checks nothing and says nothing.
  set_in_call(true);
  const std::size_t requests = server_->requests().size();
  const std::size_t shown = notifications_.shown().size();
  click_check_for_updates();
  run_for(1500ms);
  EXPECT_EQ(notifications_.shown().size(), shown);
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST_F(UpdateCheckOverTheTray, ABuildWithoutAKeySaysSo) {
  site_.set(200, feed_json("0.4.1", url("/kestrin.AppImage"), "x"));
  start_program(std::string(updater::kPlaceholderPubkey));
  EXPECT_EQ(body_after_click(), kCouldNot + "this build has no update key.");
  EXPECT_EQ(log_lines().front(), "no updater public key in this build: updates off");
  EXPECT_EQ(log_lines().back(), "check failed: updater: public key: not valid Base64");
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace kestrin::shell::testing
