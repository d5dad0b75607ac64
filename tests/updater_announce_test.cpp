// Offering the pending update (dialog, notification, tray item) and installing it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "updater/updater.h"
#include "updater_fake_host.h"

namespace kestrin::updater {
namespace {

using namespace kestrin::testing;
using Kind = shell::DialogAnswer::Kind;

const std::string kReadyBody =
    "A new version of Kestrin is ready. Open the tray menu and pick Restart to update.";
const std::string kInCallBody = "You're in a call. The update will wait until it ends.";

// An updater whose feed offers one version and whose install succeeds or fails as told.
class ScriptedUpdater : public shell::Updater {
 public:
  struct Script {
    std::string offered = "0.5.0";
    std::string install_error;
    std::atomic<int> checks{0};
    std::atomic<int> installs{0};
  };
  explicit ScriptedUpdater(Script& script) : script_(script) {}

  Result<std::optional<shell::UpdateInfo>> check() override {
    ++script_.checks;
    if (script_.offered == "0.4.1") return std::optional<shell::UpdateInfo>();
    shell::UpdateInfo info;
    info.version = script_.offered;
    info.current_version = "0.4.1";
    return std::optional<shell::UpdateInfo>(info);
  }
  Result<std::vector<std::uint8_t>> download(const shell::UpdateInfo&) override {
    return bytes_of("package");
  }
  Result<void> install(const shell::UpdateInfo&, std::span<const std::uint8_t>) override {
    ++script_.installs;
    if (!script_.install_error.empty()) return make_error(script_.install_error);
    return {};
  }

 private:
  Script& script_;
};

class Announce : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.make_updater = [this]() -> Result<std::unique_ptr<shell::Updater>> {
      return std::unique_ptr<shell::Updater>(std::make_unique<ScriptedUpdater>(script_));
    };
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> bodies;
    for (const auto& shown : host_.notifications_.shown()) {
      EXPECT_EQ(shown.title, "Kestrin");
      bodies.push_back(shown.body);
    }
    return bodies;
  }

  ScriptedUpdater::Script script_;
  FakeHost host_;
};

TEST_F(Announce, DialogOncePerCheckWhileTheWindowIsOnScreen) {
  host_.set_pending("0.5.0");
  host_.set_on_screen();
  notify_ready(host_);
  notify_ready(host_);
  ASSERT_EQ(host_.dialogs_.shown().size(), 1u);
  const shell::MessageDialog dialog = host_.dialogs_.shown()[0];
  EXPECT_EQ(dialog.title, "Kestrin update");
  EXPECT_EQ(dialog.message, "A new version of Kestrin is ready (v0.5.0).");
  EXPECT_EQ(dialog.ok_label, "Restart now");
  EXPECT_EQ(dialog.cancel_label, "Later");

  // A check that finds the same version empties the offered version: the dialog comes back.
  EXPECT_EQ(check_and_download(host_), kDelayAfterCheck);
  notify_ready(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 2u);
  EXPECT_TRUE(bodies().empty());
}

TEST_F(Announce, NotificationOncePerVersionWhileTheWindowIsNotOnScreen) {
  struct Case {
    const char* name;
    MainWindowView view;
  } cases[] = {
      {"hidden", {true, false, false}},
      {"minimised", {true, true, true}},
      {"no window", {false, true, false}},
      {"visibility query failed", {true, make_error("gone"), false}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.make_updater = host_.make_updater;
    host.set_pending("0.5.0");
    host.set_window(c.view);
    notify_ready(host);
    notify_ready(host);
    (void)check_and_download(host);
    notify_ready(host);
    const auto shown = host.notifications_.shown();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].body, kReadyBody) << c.name;
    EXPECT_TRUE(host.dialogs_.shown().empty()) << c.name;
  }
  // A failed minimised query counts as not minimised.
  host_.set_pending("0.5.0");
  host_.set_window({true, true, make_error("no answer")});
  notify_ready(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 1u);
}

TEST_F(Announce, NothingDuringACallOrWithoutAnUpdate) {
  host_.set_on_screen();
  notify_ready(host_);
  host_.set_pending("0.5.0");
  host_.upd().in_call = true;
  notify_ready(host_);
  host_.set_hidden();
  notify_ready(host_);
  EXPECT_TRUE(host_.dialogs_.shown().empty());
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(host_.upd().dialog_version.lock()->empty());
  EXPECT_TRUE(host_.upd().notified_version.lock()->empty());
}

TEST_F(Announce, ManualCheck) {
  // Nothing pending afterwards: the up-to-date notification, also after a failed check.
  script_.offered = "0.4.1";
  host_.make_updater = []() -> Result<std::unique_ptr<shell::Updater>> {
    return make_error("updater: offline");
  };
  check_now_task(host_);
  EXPECT_EQ(bodies(), std::vector<std::string>{"Kestrin is up to date (v0.4.1)."});
  host_.upd().in_call = true;
  check_now_task(host_);
  EXPECT_EQ(bodies().size(), 1u);  // nothing during a call
  host_.upd().in_call = false;

  // An update pending: the dialog again when the window is on screen...
  SetUp();
  host_.set_pending("0.5.0");
  host_.set_on_screen();
  notify_ready(host_);
  check_now_task(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 2u);
  // ... and nothing when it is not and the notification was shown.
  host_.set_hidden();
  notify_ready(host_);
  check_now_task(host_);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Kestrin is up to date (v0.4.1).", kReadyBody}));
}

TEST_F(Announce, DialogAnswers) {
  struct Case {
    shell::DialogAnswer answer;
    bool installs;
  } cases[] = {
      {{Kind::kCustom, "Restart now"}, true},
      {{Kind::kOk, ""}, true},
      {{Kind::kYes, ""}, true},
      {{Kind::kCustom, "Later"}, false},
      {{Kind::kCancel, ""}, false},
      {{Kind::kNo, ""}, false},
      {{Kind::kCustom, "restart now"}, false},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.make_updater = host_.make_updater;
    host.set_pending("0.5.0");
    on_dialog_answer(host, c.answer);
    EXPECT_EQ(host.restarts, c.installs ? 1 : 0) << c.answer.label;
    EXPECT_EQ(host.log_messages(), c.installs ? std::vector<std::string>{"installing v0.5.0"}
                                              : std::vector<std::string>{"user chose Later"})
        << c.answer.label;
  }
  // "Restart now" after a call started: nothing at all, and no dialog before the next check.
  host_.set_pending("0.5.0");
  host_.set_on_screen();
  notify_ready(host_);
  host_.upd().in_call = true;
  host_.dialogs_.answer_last({Kind::kCustom, "Restart now"});
  host_.upd().in_call = false;
  notify_ready(host_);
  EXPECT_EQ(host_.restarts, 0);
  EXPECT_EQ(host_.pending_version(), "0.5.0");
  EXPECT_TRUE(host_.log_messages().empty());
  EXPECT_EQ(host_.dialogs_.shown().size(), 1u);
}

TEST_F(Announce, InstallFailureIsLoggedAndTheTrayOffersACheck) {
  auto tray = host_.add_tray_item();
  host_.set_pending("0.5.0");
  script_.install_error =
      "install: write beside /opt/kestrin/kestrin: Permission denied (0x0000000D)";
  install_pending(host_);
  EXPECT_EQ(host_.restarts, 0);
  EXPECT_FALSE(host_.pending_version());
  EXPECT_EQ(
      host_.log_messages(),
      (std::vector<std::string>{"installing v0.5.0", "install failed: " + script_.install_error}));
  EXPECT_EQ(tray->texts(), std::vector<std::string>{"Check for updates"});
}

TEST_F(Announce, ConcurrentInstallsInstallOnce) {
  host_.set_pending("0.5.0");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { install_pending(host_); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(script_.installs, 1);
  EXPECT_EQ(host_.restarts, 1);
}

TEST_F(Announce, TrayItem) {
  // Nothing pending: a manual check, which returns at once.
  script_.offered = "0.4.1";
  on_tray_update(host_);
  for (int i = 0; i < 200 && bodies().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(script_.checks, 1);

  // Pending during a call: the notification each time, no install.
  host_.set_pending("0.5.0");
  host_.upd().in_call = true;
  on_tray_update(host_);
  on_tray_update(host_);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Kestrin is up to date (v0.4.1).", kInCallBody,
                                                kInCallBody}));
  EXPECT_EQ(script_.installs, 0);

  // After the call: installed and restarted.
  host_.upd().in_call = false;
  on_tray_update(host_);
  EXPECT_EQ(script_.installs, 1);
  EXPECT_EQ(host_.restarts, 1);
}

TEST_F(Announce, TrayTextFollowsThePendingUpdate) {
  refresh_tray_item(host_);  // no item stored: nothing to do
  auto first = host_.add_tray_item();
  auto second = host_.add_tray_item();  // replaces the first
  refresh_tray_item(host_);
  host_.set_pending("0.5.0");
  refresh_tray_item(host_);
  EXPECT_TRUE(first->texts().empty());
  EXPECT_EQ(second->texts(),
            (std::vector<std::string>{"Check for updates", "Restart to update to v0.5.0"}));
}

}  // namespace
}  // namespace kestrin::updater
