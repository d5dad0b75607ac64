// Offering the pending update (dialog, notification, tray item) and installing it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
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

// An updater whose feed offers one version, which fails at the step it is told, whose
// download can be held, and whose install succeeds or fails as told.
class ScriptedUpdater : public shell::Updater {
 public:
  enum class Step { kNone, kBuild, kCheck, kDownload };
  struct Script {
    std::string offered = "0.5.0";
    Step failing_step = Step::kNone;
    shell::UpdateFailure failure = shell::UpdateFailure::kUnreachable;
    std::string install_error;
    std::atomic<int> checks{0};
    std::atomic<int> installs{0};
    // While held, a download waits until it is let go.
    std::atomic<bool> hold_download{false};
    std::atomic<bool> downloading{false};
    std::promise<void> let_go;
  };
  explicit ScriptedUpdater(Script& script) : script_(script) {}

  // Builds updaters of this script, or fails as the script says.
  static std::function<shell::UpdateResult<std::unique_ptr<shell::Updater>>()> maker(
      Script& script) {
    return [&script]() -> shell::UpdateResult<std::unique_ptr<shell::Updater>> {
      if (script.failing_step == Step::kBuild) return {script.failure, make_error("built none")};
      return std::unique_ptr<shell::Updater>(std::make_unique<ScriptedUpdater>(script));
    };
  }

  shell::UpdateResult<std::optional<shell::UpdateInfo>> check() override {
    ++script_.checks;
    if (script_.failing_step == Step::kCheck) return {script_.failure, make_error("no feed")};
    if (script_.offered == "0.4.1") return std::optional<shell::UpdateInfo>();
    shell::UpdateInfo info;
    info.version = script_.offered;
    info.current_version = "0.4.1";
    return std::optional<shell::UpdateInfo>(info);
  }
  shell::UpdateResult<std::vector<std::uint8_t>> download(const shell::UpdateInfo&) override {
    script_.downloading = true;
    if (script_.hold_download) script_.let_go.get_future().wait();
    if (script_.failing_step == Step::kDownload) return {script_.failure, make_error("no package")};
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

using Step = ScriptedUpdater::Step;

std::vector<std::string> bodies_of(FakeHost& host) {
  std::vector<std::string> bodies;
  for (const auto& shown : host.notifications_.shown()) {
    EXPECT_EQ(shown.title, "Kestrin");
    bodies.push_back(shown.body);
  }
  return bodies;
}

class Announce : public ::testing::Test {
 protected:
  void SetUp() override { host_.make_updater = ScriptedUpdater::maker(script_); }
  std::vector<std::string> bodies() { return bodies_of(host_); }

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
  EXPECT_EQ(check_and_download(host_).end, CheckEnd::kAlreadyPending);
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

TEST_F(Announce, ManualCheckSaysHowTheCheckEnded) {
  using shell::UpdateFailure;
  const std::string failed = "Kestrin could not check for updates: ";
  struct Case {
    Step step;
    UpdateFailure failure;
    std::string body;
    std::string logged;  // the last log line
  } cases[] = {
      {Step::kBuild, UpdateFailure::kNoKey, failed + "this build has no update key.",
       "check failed: built none"},
      {Step::kBuild, UpdateFailure::kBadSettings,
       failed + "this build's update settings are not usable.", "check failed: built none"},
      {Step::kCheck, UpdateFailure::kUnreachable,
       failed + "the update server could not be reached.", "check failed: no feed"},
      {Step::kCheck, UpdateFailure::kBadFeed,
       failed + "the update server's answer could not be read.", "check failed: no feed"},
      {Step::kCheck, UpdateFailure::kTooLarge,
       failed + "the update server sent more than Kestrin accepts.", "check failed: no feed"},
      {Step::kDownload, UpdateFailure::kBadSignature,
       failed + "the update's signature did not verify.",
       "check failed: download or signature check failed: no package"},
      {Step::kDownload, UpdateFailure::kUnreachable,
       failed + "the update server could not be reached.",
       "check failed: download or signature check failed: no package"},
      {Step::kNone, UpdateFailure::kUnreachable, "Kestrin is up to date (v0.4.1).", "up to date"},
  };
  for (const Case& c : cases) {
    ScriptedUpdater::Script script;
    script.offered = c.step == Step::kNone ? "0.4.1" : "0.5.0";
    script.failing_step = c.step;
    script.failure = c.failure;
    FakeHost host;
    host.make_updater = ScriptedUpdater::maker(script);
    check_now_task(host);
    EXPECT_EQ(bodies_of(host), std::vector<std::string>{c.body}) << c.logged;
    ASSERT_FALSE(host.log_messages().empty());
    EXPECT_EQ(host.log_messages().back(), c.logged);

    // During a call nothing is checked and nothing is said.
    host.upd().in_call = true;
    check_now_task(host);
    EXPECT_EQ(bodies_of(host).size(), 1u) << c.logged;
  }
}

TEST_F(Announce, ManualCheckWhileThePeriodicCheckDownloadsIsAlreadyRunning) {
  host_.set_on_screen();
  script_.hold_download = true;
  TaskTimes times;
  times.first_check = std::chrono::milliseconds(1);
  spawn_periodic_check(host_, times);
  for (int i = 0; i < 500 && !script_.downloading; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(script_.downloading);

  check_now_task(host_);
  EXPECT_EQ(bodies(), std::vector<std::string>{"Kestrin is already checking for updates."});
  EXPECT_EQ(script_.checks, 1);  // the manual check asked nothing

  script_.let_go.set_value();
  for (int i = 0; i < 500 && !host_.pending_version(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(host_.pending_version(), "0.5.0");
  // Now an update is pending: it wins over whatever the check says, even a failure.
  script_.failing_step = Step::kCheck;
  check_now_task(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 1u);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(Announce, ManualCheckWithAnUpdatePendingOffersItAgain) {
  // The dialog again when the window is on screen, whatever the check found...
  host_.set_pending("0.5.0");
  host_.set_on_screen();
  notify_ready(host_);
  check_now_task(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 2u);
  script_.failing_step = Step::kBuild;
  check_now_task(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 3u);
  // ... and nothing when it is not and the notification was shown.
  host_.set_hidden();
  notify_ready(host_);
  check_now_task(host_);
  EXPECT_EQ(bodies(), std::vector<std::string>{kReadyBody});
  // During a call, not even the dialog.
  host_.set_on_screen();
  host_.upd().in_call = true;
  check_now_task(host_);
  EXPECT_EQ(host_.dialogs_.shown().size(), 3u);
  EXPECT_EQ(bodies().size(), 1u);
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
