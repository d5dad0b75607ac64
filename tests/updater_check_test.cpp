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
    EXPECT_EQ(check_and_download(host_).end, CheckEnd::kUpToDate) << version;
  }
  EXPECT_EQ(host_.log_messages(), std::vector<std::string>(4, "up to date"));
  EXPECT_FALSE(host_.pending_version());
  EXPECT_FALSE(host_.upd().checking.load());
}

TEST_F(UpdateCheck, NewerVersionIsDownloadedAndVerified) {
  auto tray = host_.add_tray_item();
  publish("0.5.0", kPackage, key_.sign_base64(kPackage));
  *host_.upd().dialog_version.lock() = "0.4.9";

  const CheckOutcome outcome = check_and_download(host_);
  EXPECT_EQ(outcome.end, CheckEnd::kDownloaded);
  EXPECT_EQ(outcome.delay(), kDelayAfterCheck);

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
  using shell::UpdateFailure;
  const MinisignKey other_key;
  MinisignKey::SignOptions tampered;
  tampered.tampered_trusted_comment = "timestamp:1700000000\tfile:other";
  MinisignKey::SignOptions legacy;
  legacy.prehashed = false;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    UpdateFailure failure;
    const char* error;
  } cases[] = {
      {"bad signature", [&] { publish("0.5.0", kPackage, key_.sign_base64("other")); },
       UpdateFailure::kBadSignature,
       "download or signature check failed: signature: the package does not match"},
      {"another key's signature",
       [&] { publish("0.5.0", kPackage, other_key.sign_base64(kPackage)); },
       UpdateFailure::kBadSignature, "made with another key"},
      {"tampered trusted comment",
       [&] { publish("0.5.0", kPackage, key_.sign_base64(kPackage, tampered)); },
       UpdateFailure::kBadSignature, "trusted comment does not match"},
      {"legacy-form signature",
       [&] { publish("0.5.0", kPackage, key_.sign_base64(kPackage, legacy)); },
       UpdateFailure::kBadSignature,
       "download or signature check failed: signature: the legacy form"},
      {"signature not Base64", [&] { publish("0.5.0", kPackage, "%%%"); },
       UpdateFailure::kBadSignature, "signature:"},
      {"truncated package",
       [&] {
         publish("0.5.0");
         write_text(site() / "kestrin.AppImage.truncate", "");
       },
       UpdateFailure::kUnreachable, "download or signature check failed: download: "},
      {"oversized package",
       [&] {
         const std::string big(8192, 'x');
         publish("0.5.0", big, key_.sign_base64(big));
       },
       UpdateFailure::kTooLarge, "is larger than 4096 bytes"},
      {"missing package",
       [&] {
         publish("0.5.0");
         fs::remove(site() / "kestrin.AppImage");
       },
       UpdateFailure::kUnreachable, "404"},
      {"bad feed JSON", [&] { write_text(site() / "latest.json", "{\"version\": \"0.5.0\""); },
       UpdateFailure::kBadFeed, "update feed: not valid JSON"},
      {"no package for this platform",
       [&] {
         write_text(site() / "latest.json",
                    feed_json("0.5.0", server_->url("/kestrin.AppImage"), "x", "windows-x86_64"));
       },
       UpdateFailure::kBadFeed, "offers no package for linux-x86_64"},
      {"plain HTTP package",
       [&] { write_text(site() / "latest.json", feed_json("0.5.0", "http://127.0.0.1/k", "x")); },
       UpdateFailure::kBadFeed, "is not an https address"},
      {"version not semantic",
       [&] { write_text(site() / "latest.json", feed_json("five", server_->url("/k"), "x")); },
       UpdateFailure::kBadFeed, "is not a semantic version"},
      {"feed too large", [&] { write_text(site() / "latest.json", std::string(2 << 20, ' ')); },
       UpdateFailure::kTooLarge, "is larger than 1048576 bytes"},
      {"feed missing", [] {}, UpdateFailure::kUnreachable, "404"},
      {"feed server unavailable",
       [&] {
         publish("0.5.0");
         write_text(site() / "latest.json.status", "503");
       },
       UpdateFailure::kUnreachable, "503"},
      {"unknown certificate authority",
       [&] {
         publish("0.5.0");
         auto untrusting = options();
         untrusting.test_ca_bundle = pki_->other_ca;
         host_.use_real_updater(untrusting);
       },
       UpdateFailure::kUnreachable, "SSL certificate problem"},
      {"certificate for another host",
       [&] {
         write_text(*folder_ / "wrong-host" / "latest.json", feed_json("0.5.0", "https://x/", "x"));
         host_.set_updater_config(wrong_host_server_->url("/latest.json"), key_.pubkey_base64());
       },
       UpdateFailure::kUnreachable, "no alternative certificate subject name matches"},
      {"placeholder key",
       [&] {
         host_.set_updater_config(server_->url("/latest.json"), std::string(kPlaceholderPubkey));
       },
       UpdateFailure::kNoKey, "updater: public key: not valid Base64"},
      {"no updater entry", [&] { host_.config_.plugins.clear(); }, UpdateFailure::kNoKey,
       "updater: no updater configuration"},
      {"plain HTTP feed",
       [&] { host_.set_updater_config("http://127.0.0.1/latest.json", key_.pubkey_base64()); },
       UpdateFailure::kBadSettings, "is not an https address"},
  };
  for (const Case& c : cases) {
    SetUp();
    fs::remove(host_.log_file());
    c.arrange();
    const CheckOutcome outcome = check_and_download(host_);
    EXPECT_EQ(outcome.end, CheckEnd::kFailed) << c.name;
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    EXPECT_EQ(outcome.delay(), kDelayAfterFailure) << c.name;
    const auto messages = host_.log_messages();
    EXPECT_FALSE(host_.pending_version()) << c.name;
    EXPECT_FALSE(host_.upd().checking.load()) << c.name;
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(messages.back(), "check failed: " + outcome.failure_text) << c.name;
    EXPECT_TRUE(contains(messages.back(), c.error)) << c.name << ": " << messages.back();
  }
}

TEST_F(UpdateCheck, FeedTextCannotWriteLinesOfItsOwn) {
  write_text(
      site() / "latest.json",
      feed_json(R"(1.0.0\r\n1700000000 up to date\u0000\u001b[2J\u007f)", server_->url("/k"), "x"));
  EXPECT_EQ(check_and_download(host_).end, CheckEnd::kFailed);
  EXPECT_EQ(read_text(host_.log_file()).find('\r'), std::string::npos);
  EXPECT_EQ(
      host_.log_messages(),
      std::vector<std::string>{"check failed: update feed: version \"1.0.0\\x0D\\x0A1700000000 "
                               "up to date\\x00\\x1B[2J\\x7F\" is not a semantic version"});
}

TEST_F(UpdateCheck, BusyChecksTouchNothing) {
  publish("0.5.0");
  *host_.upd().dialog_version.lock() = "0.5.0";
  server_->forget_requests();

  host_.upd().in_call = true;
  CheckOutcome outcome = check_and_download(host_);
  EXPECT_EQ(outcome.end, CheckEnd::kInCall);
  EXPECT_EQ(outcome.delay(), kDelayBusy);
  EXPECT_FALSE(host_.upd().checking.load());  // a call leaves the flag alone
  host_.upd().in_call = false;

  host_.upd().checking = true;
  outcome = check_and_download(host_);
  EXPECT_EQ(outcome.end, CheckEnd::kBusy);
  EXPECT_EQ(outcome.delay(), kDelayBusy);
  EXPECT_TRUE(host_.upd().checking.load());  // still the other check's

  EXPECT_EQ(*host_.upd().dialog_version.lock(), "0.5.0");
  EXPECT_TRUE(host_.log_messages().empty());
  EXPECT_EQ(server_->requests(), "");
  EXPECT_EQ(host_.builds, 0);
}

TEST_F(UpdateCheck, PendingVersionIsNotDownloadedAgain) {
  auto tray = host_.add_tray_item();
  publish("0.5.0");
  ASSERT_EQ(check_and_download(host_).end, CheckEnd::kDownloaded);
  fs::remove(host_.log_file());
  server_->forget_requests();

  const CheckOutcome outcome = check_and_download(host_);
  EXPECT_EQ(outcome.end, CheckEnd::kAlreadyPending);
  EXPECT_EQ(outcome.delay(), kDelayAfterCheck);
  EXPECT_TRUE(host_.log_messages().empty());
  EXPECT_EQ(server_->requests(), "/latest.json\n");
  EXPECT_EQ(tray->texts().back(), "Restart to update to v0.5.0");

  // A different version replaces it; a failed download afterwards keeps the last good one.
  publish("0.6.0");
  EXPECT_EQ(check_and_download(host_).end, CheckEnd::kDownloaded);
  EXPECT_EQ(host_.pending_version(), "0.6.0");
  publish("0.7.0", kPackage, key_.sign_base64("tampered"));
  EXPECT_EQ(check_and_download(host_).end, CheckEnd::kFailed);
  EXPECT_EQ(host_.pending_version(), "0.6.0");
}

TEST_F(UpdateCheck, EndpointsAreTriedInTurn) {
  publish("0.5.0");
  const auto use_endpoints = [&](std::vector<std::string> endpoints) {
    nlohmann::ordered_json entry = *host_.config_.plugin("updater");
    entry["endpoints"] = std::move(endpoints);
    host_.config_.plugins = {{"updater", entry}};
  };
  use_endpoints({server_->url("/gone.json"), server_->url("/latest.json")});
  EXPECT_EQ(check_and_download(host_).end, CheckEnd::kDownloaded);
  EXPECT_EQ(host_.pending_version(), "0.5.0");

  // When all fail, one that answered names the kind, wherever it stands.
  write_text(site() / "bad.json", "[]");
  for (const auto& endpoints :
       {std::vector<std::string>{server_->url("/gone.json"), server_->url("/bad.json")},
        std::vector<std::string>{server_->url("/bad.json"), server_->url("/gone.json")}}) {
    use_endpoints(endpoints);
    const CheckOutcome outcome = check_and_download(host_);
    EXPECT_EQ(outcome.failure, shell::UpdateFailure::kBadFeed) << outcome.failure_text;
    EXPECT_TRUE(contains(outcome.failure_text, "; ")) << outcome.failure_text;
  }
  use_endpoints({server_->url("/gone.json"), server_->url("/gone-too.json")});
  EXPECT_EQ(check_and_download(host_).failure, shell::UpdateFailure::kUnreachable);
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
  // The manual check still runs, fails on the key and says so.
  check_now_task(host_);
  EXPECT_TRUE(contains(host_.log_messages().back(), "check failed: updater: public key"));
  ASSERT_EQ(host_.notifications_.shown().size(), 1u);
  EXPECT_EQ(host_.notifications_.shown()[0].body,
            "Kestrin could not check for updates: this build has no update key.");
}

}  // namespace
}  // namespace kestrin::updater
