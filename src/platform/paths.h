#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrin::platform {

// The user's home folder: $HOME, else the user database's entry; none when neither gives an
// absolute path.
std::optional<std::filesystem::path> home_folder();

// The per-user folder for roaming application data ($XDG_CONFIG_HOME, else ~/.config);
// none when it cannot be resolved.
std::optional<std::filesystem::path> roaming_app_data_folder();

// A program's own folder in it, named by its identifier.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier);

}  // namespace kestrin::platform
