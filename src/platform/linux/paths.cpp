#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestrin::platform {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
  // The XDG base-directory rules ignore a relative value.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::filesystem::path(config);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> app_data_folder(std::string_view identifier) {
  auto roaming = roaming_app_data_folder();
  if (!roaming) return std::nullopt;
  return *roaming / identifier;
}

}  // namespace kestrin::platform
