#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// The user's settings; also the JSON object of the settings file.
struct Settings {
  bool closeToTray = true;
  bool pttEnabled = false;
  std::string pttKey = "Backquote";

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";

Settings default_settings();

// app_data_dir is the program's own folder in the roaming application-data folder; none
// when that could not be resolved.
std::optional<std::filesystem::path> settings_path(
    const std::optional<std::filesystem::path>& app_data_dir);

// Never fails: a missing or malformed file gives the defaults, whole.
Settings load_settings(const std::optional<std::filesystem::path>& app_data_dir);

// Never fails and reports nothing. Writes nothing, keeping the old file, when load_settings
// would not read the new file back as these settings. The caller holds the settings lock of
// State.
void save_settings(const std::optional<std::filesystem::path>& app_data_dir,
                   const Settings& settings);

// The file's exact text: five lines, fixed key order, no line break after the brace.
std::string settings_file_text(const Settings& settings);

// Reads a settings file's bytes; none when they are not a valid settings record.
std::optional<Settings> parse_settings(std::string_view bytes);

}  // namespace kestrin
