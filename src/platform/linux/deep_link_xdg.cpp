// The desktop's handler of the program's URL schemes: a desktop entry in the user's
// applications folder and the defaults in the user's mimeapps.list.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "platform/paths.h"
#include "shell/deep_link.h"

namespace kestrin::shell {
namespace {

constexpr std::size_t kMaxListBytes = 1 << 20;

std::optional<std::filesystem::path> data_home() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local/share";
  }
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".local/share";
  }
  return std::nullopt;
}

enum class Replace { Atomically, ThroughLinks };

// Writes text unless the file already holds it.
Result<void> write_if_changed(const std::filesystem::path& path, const std::string& text,
                              Replace how = Replace::Atomically) {
  if (auto existing = read_file(path, kMaxListBytes); existing && *existing == text) return {};
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return make_error(
        errno_text("deep link: create " + path.parent_path().string(), error.value()));
  }
  auto written = how == Replace::ThroughLinks ? replace_file_through_links(path, text)
                                              : replace_file(path, text);
  if (!written) return make_error("deep link: write " + path.string() + ": " + written.error());
  return {};
}

}  // namespace

Result<XdgSchemeHandler> XdgSchemeHandler::for_this_program(std::string_view identifier,
                                                            std::string_view name) {
  if (!is_plain_file_name(identifier)) {
    return make_error("deep link: the program's identifier is not a file name");
  }
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(errno_text("deep link: find the program", error.value()));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view path = executable.native(); path.ends_with(kDeleted)) {
    executable = std::string(path.substr(0, path.size() - kDeleted.size()));
  }
  auto data = data_home();
  auto config = platform::roaming_app_data_folder();
  if (!data || !config) return make_error("deep link: the user's folders are unknown");
  XdgSchemeHandler handler;
  handler.desktop_id = std::string(identifier) + "-handler.desktop";
  handler.name = name;
  handler.icon = identifier;
  handler.executable = std::move(executable);
  handler.applications_folder = *data / "applications";
  handler.mimeapps_list = *config / "mimeapps.list";
  return handler;
}

Result<void> XdgSchemeHandler::register_schemes(const std::vector<std::string>& schemes) const {
  auto entry = scheme_handler_entry_text(*this, schemes);
  if (!entry) return std::move(entry).take_error();
  if (auto written = write_if_changed(applications_folder / desktop_id, *entry); !written) {
    return written;
  }
  auto existing = read_file(mimeapps_list, kMaxListBytes);
  std::string list;
  if (existing) {
    list = std::move(*existing);
  } else {
    std::error_code error;
    // A list that exists but cannot be read is not overwritten.
    if (std::filesystem::exists(mimeapps_list, error) || error) {
      return make_error("deep link: read " + mimeapps_list.string() + ": " + existing.error());
    }
  }
  std::string updated = list;
  for (const std::string& scheme : schemes) {
    updated = with_default_handler(updated, "x-scheme-handler/" + scheme, desktop_id);
  }
  if (updated == list) return {};
  // Other programs own the list too, and dotfile managers link it: the link stays.
  return write_if_changed(mimeapps_list, updated, Replace::ThroughLinks);
}

}  // namespace kestrin::shell
