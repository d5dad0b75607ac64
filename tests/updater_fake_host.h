#pragma once

// A Host for the update tasks without a shell: it records notifications, dialogs, restarts
// and tray texts, and builds its updater from a function the test sets.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/menu.h"
#include "updater/host.h"
#include "updater/updater.h"
#include "updater_test_support.h"

namespace kestrin::testing {

class RecordingNotifications : public shell::Notifications {
 public:
  Result<void> show(const shell::Notification& notification) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(notification);
    if (fail) return make_error("no notification service");
    return {};
  }
  Result<bool> do_not_disturb() override { return false; }
  std::vector<shell::Notification> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<shell::Notification> shown_;
};

class RecordingDialogs : public shell::Dialogs {
 public:
  Result<void> show_message(shell::MessageDialog dialog, shell::DialogCallback on_answer) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(dialog));
    callbacks_.push_back(std::move(on_answer));
    return {};
  }
  std::vector<shell::MessageDialog> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Answers the last dialog shown, as the user would.
  void answer_last(shell::DialogAnswer answer) {
    shell::DialogCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callbacks_.back();
    }
    callback(std::move(answer));
  }

 private:
  std::mutex mutex_;
  std::vector<shell::MessageDialog> shown_;
  std::vector<shell::DialogCallback> callbacks_;
};

class RecordingMenuItem : public shell::MenuItem {
 public:
  const std::string& id() const override { return id_; }
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    return {};
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::string id_ = "update";
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class FakeHost : public updater::Host {
 public:
  FakeHost() : folder_(make_temp_folder("kestrin-updater")) {
    config_.version = "0.4.1";
    config_.identifier = "com.kestrin.desktop";
    set_updater_config("https://updates.invalid/latest.json", "REPLACE_WITH_UPDATER_PUBLIC_KEY");
    runtime_ = shell::TaskRuntime::start().value();
  }
  ~FakeHost() override {
    runtime_->shutdown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void set_updater_config(const std::string& endpoint, const std::string& pubkey) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["endpoints"] = {endpoint};
    entry["pubkey"] = pubkey;
    entry["windows"] = {{"installMode", "passive"}};
    config_.plugins = {{"updater", entry}};
  }
  // The real updater of the current configuration, with these options.
  void use_real_updater(shell::UpdaterOptions options) {
    options.current_version = config_.version;
    make_updater = [this, options] {
      return shell::make_updater(config_.plugin("updater"), options);
    };
  }

  Upd& upd() override { return upd_; }
  const context::ContextConfig& config() override { return config_; }
  shell::TaskRuntime& runtime() override { return *runtime_; }
  shell::UpdateResult<std::unique_ptr<shell::Updater>> build_updater() override {
    ++builds;
    if (!make_updater) {
      return {shell::UpdateFailure::kBadSettings, make_error("updater: none in this test")};
    }
    return make_updater();
  }
  shell::Notifications& notifications() override { return notifications_; }
  shell::Dialogs& dialogs() override { return dialogs_; }
  updater::MainWindowView main_window() override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void restart() override { ++restarts; }
  std::optional<fs::path> app_data_folder() override { return folder_; }

  void set_window(updater::MainWindowView view) {
    std::lock_guard lock(mutex_);
    window_ = std::move(view);
  }
  void set_on_screen() { set_window({true, true, false}); }
  void set_hidden() { set_window({true, false, false}); }

  // The log's messages, without their times.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(read_text(folder_ / "updater.log"));
    for (std::string line; std::getline(lines, line);) {
      messages.push_back(line.substr(line.find(' ') + 1));
    }
    return messages;
  }
  fs::path log_file() const { return folder_ / "updater.log"; }
  const fs::path& folder() const { return folder_; }

  void set_pending(const std::string& version, std::string bytes = "package") {
    shell::UpdateInfo info;
    info.version = version;
    info.current_version = config_.version;
    *upd_.pending.lock() = PendingUpdate{info, bytes_of(bytes)};
  }
  std::optional<std::string> pending_version() {
    auto pending = upd_.pending.lock();
    if (!pending->has_value()) return std::nullopt;
    return (*pending)->info.version;
  }
  std::shared_ptr<RecordingMenuItem> add_tray_item() {
    auto item = std::make_shared<RecordingMenuItem>();
    *upd_.tray_item.lock() = item;
    return item;
  }

  std::function<shell::UpdateResult<std::unique_ptr<shell::Updater>>()> make_updater;
  std::atomic<int> builds{0};
  std::atomic<int> restarts{0};
  RecordingNotifications notifications_;
  RecordingDialogs dialogs_;
  context::ContextConfig config_;

 private:
  fs::path folder_;
  Upd upd_;
  std::unique_ptr<shell::TaskRuntime> runtime_;
  std::mutex mutex_;
  updater::MainWindowView window_;
};

}  // namespace kestrin::testing
