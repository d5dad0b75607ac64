#pragma once

#include <filesystem>
#include <optional>

namespace kestrin::platform {

// The per-user folder for roaming application data ($XDG_CONFIG_HOME, else ~/.config);
// none when it cannot be resolved.
std::optional<std::filesystem::path> roaming_app_data_folder();

}  // namespace kestrin::platform
