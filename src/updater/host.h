#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "context/app_context.h"
#include "shell/dialog.h"
#include "shell/notifications.h"
#include "shell/task_runtime.h"
#include "shell/updater.h"
#include "updater/upd.h"

namespace kestrin::updater {

// What the main window's queries answered; each query may fail.
struct MainWindowView {
  bool exists = false;
  Result<bool> visible = false;
  Result<bool> minimized = false;
};

// What the update tasks use of the program around them. The shell's App is one (AppHost);
// tests give their own.
class Host {
 public:
  virtual ~Host() = default;

  virtual Upd& upd() = 0;
  // The program's version and its facilities' configuration.
  virtual const context::ContextConfig& config() = 0;
  virtual shell::TaskRuntime& runtime() = 0;
  // A fresh updater from the configured settings.
  virtual shell::UpdateResult<std::unique_ptr<shell::Updater>> build_updater() = 0;
  virtual shell::Notifications& notifications() = 0;
  virtual shell::Dialogs& dialogs() = 0;
  virtual MainWindowView main_window() = 0;
  // Ends the program and starts it again with its original arguments.
  virtual void restart() = 0;
  // The program's application-data folder, which holds the updater log; none when unknown.
  virtual std::optional<std::filesystem::path> app_data_folder() = 0;
};

}  // namespace kestrin::updater
