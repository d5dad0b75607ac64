#pragma once

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "context/grants.h"
#include "fixture.h"
#include "shell/ipc.h"
#include "shell/notifications.h"
#include "toast/popups_window.h"
#include "trusted_context.h"

namespace kestrin::shell::testing {

// Stands in for the desktop's notification service.
struct FakeNotifications : Notifications {
  Result<void> show(const Notification& notification) override {
    std::lock_guard lock(mutex);
    shown.push_back(notification.title + "|" + notification.body);
    return {};
  }
  Result<bool> do_not_disturb() override {
    std::lock_guard lock(mutex);
    return quiet;
  }
  std::vector<std::string> shown_now() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
  Result<bool> quiet = false;
};

// A shell with the page IPC, the program's real grants and dispatcher, the popups page of ui/
// at the local origin and a fake notification service. Every call a page makes is noted in
// calls before it is handled; a test may answer calls itself through answer.
class ToastShellTest : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    std::ifstream file(KESTRIN_UI_DIR "/toast.html", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    page_ = text.str();
    ASSERT_FALSE(page_.empty()) << "cannot read " KESTRIN_UI_DIR "/toast.html";

    auto context = trusted_test_context();
    ASSERT_TRUE(context) << context.error();

    char program[] = "kestrin_gtk_tests";
    char* argv[] = {program, nullptr};
    auto built =
        AppBuilder()
            .args(1, argv)
            .feature(ipc_feature([this](Invoke& call) {
              calls.push_back(call.command + " " + call.args_text);
              if (answer && answer(call)) return true;
              return dispatcher_.dispatch(call);
            }))
            .asset_loader([this](std::string_view path) -> Result<context::AssetStore::Asset> {
              if (path == "/toast.html") return context::AssetStore::Asset{"text/html", page_};
              if (const auto* page = test_page(path)) return *page;
              return make_error("asset not found: " + std::string(path));
            })
            .build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    auto fake = std::make_unique<FakeNotifications>();
    notifications = fake.get();
    app_->managed().manage<Notifications>(std::move(fake));
    dispatcher_.install(kestrin::command_env(*app_));
  }

  void TearDown() override {
    // The expiry threads may be waiting for the main loop: keep it turning until they end.
    if (app_) {
      if (auto* service = app_->managed().try_state<toast::PopupsService>()) {
        service->windows().stop();
        EXPECT_TRUE(run_until([&] { return service->windows().idle(); }));
      }
    }
    ShellTest::TearDown();
  }

  // The calls noted since the last look whose command starts with prefix, one per line.
  std::string took(const std::string& prefix = "toast_") {
    std::string all;
    for (const auto& call : calls) {
      if (call.rfind(prefix, 0) == 0) all += (all.empty() ? "" : "\n") + call;
    }
    calls.clear();
    return all;
  }
  bool saw(const std::string& call) {
    for (const auto& noted : calls) {
      if (noted == call) return true;
    }
    return false;
  }

  std::function<bool(Invoke&)> answer;
  std::vector<std::string> calls;
  FakeNotifications* notifications = nullptr;
  std::string page_;
  // The program's dispatcher over the app's command table; it outlives the app (TearDown).
  kestrin::CommandDispatcher dispatcher_;
};

}  // namespace kestrin::shell::testing
