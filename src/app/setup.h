#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace kestrin {

// The program's own folder in the roaming application-data folder: settings, window state,
// updater log. None when the user's folders cannot be resolved.
std::optional<std::filesystem::path> app_data_dir(const shell::App& app);

// "--minimized" anywhere among the arguments, the program path included; exact match only.
bool started_minimized(const std::vector<std::string>& args);

class CommandDispatcher;

// Once, on the main thread, when the main loop is ready: settings, managed records, the
// commands behind dispatcher (the one the shell was given), the main window and everything
// else that runs for the life of the program.
Result<void> setup(shell::App& app, CommandDispatcher& dispatcher);

}  // namespace kestrin
