#include "app/settings.h"

#include <array>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace kestrin {
namespace {

constexpr std::array<json::FieldSpec, 3> kSettingsFields{{
    {"closeToTray", json::FieldType::Bool, false, false},
    {"pttEnabled", json::FieldType::Bool, false, false},
    {"pttKey", json::FieldType::String, false, false},
}};
constexpr json::RecordSpec kSettingsRecord{"Settings", kSettingsFields, 0, 3, 3};

// A settings file is a few dozen bytes; anything this large is not one.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

}  // namespace

Settings default_settings() { return Settings{}; }

std::optional<std::filesystem::path> settings_path(
    const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / kSettingsFileName;
}

std::optional<Settings> parse_settings(std::string_view bytes) {
  auto document = json::Document::parse(bytes);
  if (!document) return std::nullopt;
  auto fields = json::read_record(document->root(), kSettingsRecord);
  if (!fields) return std::nullopt;
  Settings settings = default_settings();
  if (auto* v = std::get_if<bool>(&(*fields)[0])) settings.closeToTray = *v;
  if (auto* v = std::get_if<bool>(&(*fields)[1])) settings.pttEnabled = *v;
  if (auto* v = std::get_if<std::string>(&(*fields)[2])) settings.pttKey = std::move(*v);
  return settings;
}

Settings load_settings(const std::optional<std::filesystem::path>& app_data_dir) {
  const auto path = settings_path(app_data_dir);
  if (!path) return default_settings();
  auto bytes = read_file(*path, kMaxSettingsFileBytes);
  if (!bytes) return default_settings();
  return parse_settings(*bytes).value_or(default_settings());
}

std::string settings_file_text(const Settings& settings) {
  std::string text = "{\n  \"closeToTray\": ";
  text.append(settings.closeToTray ? "true" : "false");
  text.append(",\n  \"pttEnabled\": ");
  text.append(settings.pttEnabled ? "true" : "false");
  text.append(",\n  \"pttKey\": ");
  json::append_string(text, settings.pttKey);
  text.append("\n}");
  return text;
}

void save_settings(const std::optional<std::filesystem::path>& app_data_dir,
                   const Settings& settings) {
  const auto path = settings_path(app_data_dir);
  if (!path) return;
  // A file the next start would read as malformed gives every setting its default: keep the
  // old file instead.
  const std::string text = settings_file_text(settings);
  if (text.size() > kMaxSettingsFileBytes || parse_settings(text) != settings) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  // Failures are silent by design: the live settings keep their new values.
  ignore_failure(replace_file(*path, text));
}

}  // namespace kestrin
