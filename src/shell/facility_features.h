#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/notifications.h"
#include "shell/window_state.h"

// Shell features that put a facility into the app's managed state when the shell is built,
// so that commands and handlers find it there: app.managed().state<shell::Opener>().
namespace kestrin::shell {

// Restores each window's saved state when it is created, follows it while the program runs
// and writes the file into folder when the program ends (a failed write is ignored). No
// folder: nothing is read or written.
std::unique_ptr<Feature> window_state_feature(WindowStateStore::Options options,
                                              std::optional<std::filesystem::path> folder);

// Notifications (shell::Notifications) over the desktop's notification server.
std::unique_ptr<Feature> notifications_feature(DbusNotificationsOptions options);

// The opener (shell::Opener): links to the system's default handler.
std::unique_ptr<Feature> opener_feature();

// Start at login (platform::Autostart), launched with arguments.
std::unique_ptr<Feature> autostart_feature(std::string identifier, std::string name,
                                           std::vector<std::string> arguments);

// The asynchronous runtime (shell::TaskRuntime); shut down when the program ends.
std::unique_ptr<Feature> task_runtime_feature();

}  // namespace kestrin::shell
