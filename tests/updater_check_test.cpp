// The update check against a local HTTPS server with a test certificate authority.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/updater.h"
#include "updater/updater.h"
#include "updater_fake_host.h"

namespace kestrin::updater {
namespace {

using namespace kestrin::testing;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

const std::string kPackage = "#!/bin/sh\necho the new build\n";

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(make_temp_folder("kestrin-updater-https"));
    pki_ = new TestPki(TestPki::make(*folder_));
    if (!pki_->ok()) return;
    fs::create_directories(*folder_ / "site");
    fs::create_directories(*folder_ / "wrong-host");
    server_ = new HttpsServer(*folder_ / "site", pki_->server_cert, pki_->server_key);
    wrong_host_server_ =
        new HttpsServer(*folder_ / "wrong-host", pki_->wrong_host_cert, pki_->wrong_host_key);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete wrong_host_server_;
    delete pki_;
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
  }

  void SetUp() override {
    if (!pki_->ok() || !server_ || !server_->ok() || !wrong_host_server_->ok()) {
      GTEST_SKIP() << "needs openssl and python3 for the local HTTPS server";
    }
    for (const auto& entry : fs::directory_iterator(*folder_ / "site")) fs::remove(entry.path());
    host_.set_updater_config(server_->url("/latest.json"), key_.pubkey_base64());
    host_.use_real_updater(options());
  }

  shell::UpdaterOptions options() const {
    shell::UpdaterOptions options;
    options.platform = "linux-x86_64";
    options.test_ca_bundle = pki_->ca;
    options.max_package_bytes = 4096;
    options.feed_timeout = std::chrono::seconds(10);
    options.package_timeout = std::chrono::seconds(10);
    return options;
  }

  void publish(const std::string& version, const std::string& package,
               const std::string& signature) {
    write_text(site() / "kestrin.AppImage", package);
    write_text(site() / "latest.json",
               feed_json(version, server_->url("/kestrin.AppImage"), signature));
  }
  void publish(const std::string& version) {
    publish(version, kPackage, key_.sign_base64(kPackage));
  }
  static fs::path site() { return *folder_ / "site"; }

  static fs::path* folder_;
  static TestPki* pki_;
  static HttpsServer* server_;
  static HttpsServer* wrong_host_server_;
  MinisignKey key_;
  FakeHost host_;
};

fs::path* UpdateCheck::folder_ = nullptr;
TestPki* UpdateCheck::pki_ = nullptr;
HttpsServer* UpdateCheck::server_ = nullptr;
HttpsServer* UpdateCheck::wrong_host_server_ = nullptr;

TEST_F(UpdateCheck, SameOrOlderVersionIsUpToDate) {
  for (const char* version : {"0.4.1", "0.4.0", "0.4.1+build.7", "0.4.1-rc.1"}) {
    publish(version);
    EXPECT_EQ(check_and_download(host_), kDelayAfterCheck) << version;
  }
  EXPECT_EQ(host_.log_messages(), std::vector<std::string>(4, "up to date"));
  EXPECT_FALSE(host_.pending_version());
  EXPECT_FALSE(host_.upd().checking.load());
}

TEST_F(UpdateCheck, NewerVersionIsDownloadedAndVerified) {
  auto tray = host_.add_tray_item();
  publish("0.5.0", kPackage, key_.sign_base64(kPackage));
  *host_.upd().dialog_version.lock() = "0.4.9";

  EXPECT_EQ(check_and_download(host_), kDelayAfterCheck);

  const std::vector<std::string> expected = {
      "found v0.5.0 (running v0.4.1), downloading",
      "v0.5.0 downloaded and signature verified (" + std::to_string(kPackage.size()) + " bytes)"};
  EXPECT_EQ(host_.log_messages(), expected);
  {
    auto pending = host_.upd().pending.lock();
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->bytes, bytes_of(kPackage));
    EXPECT_EQ((*pending)->info.current_version, "0.4.1");
    EXPECT_EQ((*pending)->info.notes, "Fixes");
  }
  EXPECT_TRUE(host_.upd().dialog_version.lock()->empty());
  EXPECT_EQ(tray->texts(), std::vector<std::string>{"Restart to update to v0.5.0"});
  EXPECT_FALSE(host_.upd().checking.load());
}

TEST_F(UpdateCheck, FailuresAreLoggedAndRetriedSooner) {
  const MinisignKey other_key;
  MinisignKey::SignOptions tampered;
  tampered.tampered_trusted_comment = "timestamp:1700000000\tfile:other";
  MinisignKey::SignOptions legacy;
  legacy.prehashed = false;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"bad signature", [&] { publish("0.5.0", kPackage, key_.sign_base64("other")); },
       "download or signature check failed: signature: the package does not match"},
      {"another key's signature",
       [&] { publish("0.5.0", kPackage, other_key.sign_base64(kPackage)); },
       "made with another key"},
      {"tampered trusted comment",
       [&] { publish("0.5.0", kPackage, key_.sign_base64(kPackage, tampered)); },
       "trusted comment does not match"},
      {"legacy-form signature",
       [&] { publish("0.5.0", kPackage, key_.sign_base64(kPackage, legacy)); },
       "download or signature check failed: signature: the legacy form"},
      {"signature not Base64", [&] { publish("0.5.0", kPackage, "%%%"); }, "signature:"},
      {"truncated package",
       [&] {
         publish("0.5.0");
         write_text(site() / "kestrin.AppImage.truncate", "");
       },
       "download or signature check failed: download: "},
      {"oversized package",
       [&] {
         const std::string big(8192, 'x');
         publish("0.5.0", big, key_.sign_base64(big));
       },
       "is larger than 4096 bytes"},
      {"missing package",
       [&] {
         publish("0.5.0");
         fs::remove(site() / "kestrin.AppImage");
       },
       "404"},
      {"bad feed JSON", [&] { write_text(site() / "latest.json", "{\"version\": \"0.5.0\""); },
       "update feed: not valid JSON"},
      {"no package for this platform",
       [&] {
         write_text(site() / "latest.json",
                    feed_json("0.5.0", server_->url("/kestrin.AppImage"), "x", "windows-x86_64"));
       },
       "offers no package for linux-x86_64"},
      {"plain HTTP package",
       [&] { write_text(site() / "latest.json", feed_json("0.5.0", "http://127.0.0.1/k", "x")); },
       "is not an https address"},
      {"version not semantic",
       [&] { write_text(site() / "latest.json", feed_json("five", server_->url("/k"), "x")); },
       "is not a semantic version"},
      {"feed missing", [] {}, "404"},
      {"unknown certificate authority",
       [&] {
         publish("0.5.0");
         auto untrusting = options();
         untrusting.test_ca_bundle = pki_->other_ca;
         host_.use_real_updater(untrusting);
       },
       "SSL certificate problem"},
      {"certificate for another host",
       [&] {
         write_text(*folder_ / "wrong-host" / "latest.json", feed_json("0.5.0", "https://x/", "x"));
         host_.set_updater_config(wrong_host_server_->url("/latest.json"), key_.pubkey_base64());
       },
       "no alternative certificate subject name matches"},
      {"placeholder key",
       [&] {
         host_.set_updater_config(server_->url("/latest.json"), std::string(kPlaceholderPubkey));
       },
       "updater: public key: not valid Base64"},
  };
  for (const Case& c : cases) {
    SetUp();
    fs::remove(host_.log_file());
    c.arrange();
    EXPECT_EQ(check_and_download(host_), kDelayAfterFailure) << c.name;
    const auto messages = host_.log_messages();
    EXPECT_FALSE(host_.pending_version()) << c.name;
    EXPECT_FALSE(host_.upd().checking.load()) << c.name;
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_TRUE(messages.back().starts_with("check failed: ")) << c.name;
    EXPECT_TRUE(contains(messages.back(), c.error)) << c.name << ": " << messages.back();
  }
}

TEST_F(UpdateCheck, BusyChecksTouchNothing) {
  publish("0.5.0");
  *host_.upd().dialog_version.lock() = "0.5.0";
  server_->forget_requests();

  host_.upd().in_call = true;
  EXPECT_EQ(check_and_download(host_), kDelayBusy);
  EXPECT_FALSE(host_.upd().checking.load());  // a call leaves the flag alone
  host_.upd().in_call = false;

  host_.upd().checking = true;
  EXPECT_EQ(check_and_download(host_), kDelayBusy);
  EXPECT_TRUE(host_.upd().checking.load());  // still the other check's

  EXPECT_EQ(*host_.upd().dialog_version.lock(), "0.5.0");
  EXPECT_TRUE(host_.log_messages().empty());
  EXPECT_EQ(server_->requests(), "");
  EXPECT_EQ(host_.builds, 0);
}

TEST_F(UpdateCheck, PendingVersionIsNotDownloadedAgain) {
  auto tray = host_.add_tray_item();
  publish("0.5.0");
  ASSERT_EQ(check_and_download(host_), kDelayAfterCheck);
  fs::remove(host_.log_file());
  server_->forget_requests();

  EXPECT_EQ(check_and_download(host_), kDelayAfterCheck);
  EXPECT_TRUE(host_.log_messages().empty());
  EXPECT_EQ(server_->requests(), "/latest.json\n");
  EXPECT_EQ(tray->texts().back(), "Restart to update to v0.5.0");

  // A different version replaces it; a failed download afterwards keeps the last good one.
  publish("0.6.0");
  EXPECT_EQ(check_and_download(host_), kDelayAfterCheck);
  EXPECT_EQ(host_.pending_version(), "0.6.0");
  publish("0.7.0", kPackage, key_.sign_base64("tampered"));
  EXPECT_EQ(check_and_download(host_), kDelayAfterFailure);
  EXPECT_EQ(host_.pending_version(), "0.6.0");
}

TEST_F(UpdateCheck, EndpointsAreTriedInTurn) {
  publish("0.5.0");
  nlohmann::ordered_json entry = *host_.config_.plugin("updater");
  entry["endpoints"] = {server_->url("/gone.json"), server_->url("/latest.json")};
  host_.config_.plugins = {{"updater", entry}};
  EXPECT_EQ(check_and_download(host_), kDelayAfterCheck);
  EXPECT_EQ(host_.pending_version(), "0.5.0");

  entry["endpoints"] = {"http://127.0.0.1/latest.json"};
  host_.config_.plugins = {{"updater", entry}};
  EXPECT_FALSE(shell::make_updater(host_.config_.plugin("updater"), options()).ok());
}

TEST_F(UpdateCheck, StartedTasksCheckAndOfferTheUpdate) {
  publish("0.5.0");
  host_.set_on_screen();
  TaskTimes times;
  times.first_check = std::chrono::milliseconds(10);
  times.reminder = std::chrono::milliseconds(50);
  start_updater(host_, times);
  for (int i = 0; i < 200 && host_.dialogs_.shown().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(host_.dialogs_.shown().size(), 1u);
  EXPECT_EQ(host_.dialogs_.shown()[0].message, "A new version of Kestrin is ready (v0.5.0).");
}

TEST_F(UpdateCheck, WithoutAKeyNoTaskStarts) {
  publish("0.5.0");
  TaskTimes times;
  times.first_check = std::chrono::milliseconds(1);
  times.reminder = std::chrono::milliseconds(1);
  for (const std::string& pubkey : {std::string(kPlaceholderPubkey), std::string()}) {
    fs::remove(host_.log_file());
    host_.set_updater_config(server_->url("/latest.json"), pubkey);
    server_->forget_requests();
    start_updater(host_, times);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host_.log_messages(),
              std::vector<std::string>{"no updater public key in this build: updates off"});
    EXPECT_EQ(server_->requests(), "");
  }
  // The manual check still runs, and fails on the key.
  check_now_task(host_);
  EXPECT_TRUE(contains(host_.log_messages().back(), "check failed: updater: public key"));
}

}  // namespace
}  // namespace kestrin::updater
