// The desktop's handler of the program's URL schemes: a desktop entry in the user's
// applications folder, the defaults in the user's mimeapps.list and the program's icon in the
// user's hicolor theme.
#include "platform/linux/deep_link_xdg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/desktop_entry.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/web_process_folders.h"

namespace kestrin::platform {
namespace {

constexpr std::size_t kMaxListBytes = 1 << 20;

std::optional<std::filesystem::path> data_home() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

enum class Replace { Atomically, ThroughLinks };

// Writes text unless the file already holds it; true when it was written.
Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view text,
                              Replace how = Replace::Atomically) {
  if (auto existing = read_file(path, kMaxListBytes); existing && *existing == text) return false;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return make_error(
        errno_text("deep link: create " + path.parent_path().string(), error.value()));
  }
  auto written = how == Replace::ThroughLinks ? replace_file_through_links(path, text)
                                              : replace_file(path, text);
  if (!written) return make_error("deep link: write " + path.string() + ": " + written.error());
  return true;
}

bool older_than(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The folder's mimeinfo.cache, which desktops read for a type's handlers, rebuilt by
// update-desktop-database as desktop tools do after installing an entry. Nothing to do when
// the cache is newer than the entry, or when the tool is not installed.
Result<void> refresh_mime_cache(const std::filesystem::path& folder,
                                const std::filesystem::path& entry) {
  struct stat entry_info {};
  struct stat cache_info {};
  if (::stat(entry.c_str(), &entry_info) != 0) return {};
  const std::filesystem::path cache = folder / "mimeinfo.cache";
  if (::stat(cache.c_str(), &cache_info) == 0 && !older_than(cache_info, entry_info)) return {};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "update-desktop-database", quiet = "-q", where = folder.string();
  char* argv[] = {program.data(), quiet.data(), where.data(), nullptr};
  pid_t child = 0;
  ChildEnvironment environment;
  const int spawned =
      posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == ENOENT) return {};
  if (spawned != 0) return make_error(errno_text("deep link: start " + program, spawned));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) return {};  // reaped by someone else
    return make_error(errno_text("deep link: wait for " + program, errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error("deep link: " + program + " " + where + " failed (status " +
                      std::to_string(status) + ")");
  }
  return {};
}

// The icon's images where icon themes look for them; the theme folder's time changes with
// them, as icon tools do, so that running desktops look again.
Result<void> install_icon_images(const XdgSchemeHandler& handler) {
  if (handler.icon.empty() || handler.icon_theme_folder.empty()) return {};
  if (!is_plain_file_name(handler.icon)) {
    return make_error("deep link: the icon's name is not a file name");
  }
  Result<void> outcome;
  bool changed = false;
  for (const context::IconImage& image : handler.icon_images) {
    const std::string size = std::to_string(image.size);
    const std::filesystem::path file =
        handler.icon_theme_folder / (size + "x" + size) / "apps" / (handler.icon + ".png");
    const std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    auto written = write_if_changed(file, bytes);
    if (!written && outcome) outcome = std::move(written).take_error();
    if (written && *written) changed = true;
  }
  if (changed) ::utimensat(AT_FDCWD, handler.icon_theme_folder.c_str(), nullptr, 0);
  return outcome;
}

}  // namespace

Result<XdgSchemeHandler> XdgSchemeHandler::for_this_program(std::string_view identifier,
                                                            std::string_view name) {
  if (!is_plain_file_name(identifier)) {
    return make_error("deep link: the program's identifier is not a file name");
  }
  auto executable = executable_path();
  if (!executable) return make_error("deep link: " + executable.error());
  auto data = data_home();
  auto config = roaming_app_data_folder();
  if (!data || !config) return make_error("deep link: the user's folders are unknown");
  XdgSchemeHandler handler;
  handler.desktop_id = scheme_handler_entry_name(identifier) + ".desktop";
  handler.name = name;
  handler.icon = identifier;
  handler.executable = std::move(*executable);
  handler.applications_folder = *data / "applications";
  handler.mimeapps_list = *config / "mimeapps.list";
  const auto images = context::embedded_icon_images();
  handler.icon_images.assign(images.begin(), images.end());
  handler.icon_theme_folder = *data / "icons/hicolor";
  return handler;
}

Result<void> XdgSchemeHandler::register_schemes(const std::vector<std::string>& schemes) const {
  auto entry = scheme_handler_entry_text(*this, schemes);
  if (!entry) return std::move(entry).take_error();
  const std::filesystem::path entry_path = applications_folder / desktop_id;
  if (auto written = write_if_changed(entry_path, *entry); !written) {
    return std::move(written).take_error();
  }
  Result<void> outcome = refresh_mime_cache(applications_folder, entry_path);
  if (auto icons = install_icon_images(*this); !icons && outcome) outcome = std::move(icons);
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
  if (updated != list) {
    // Other programs own the list too, and dotfile managers link it: the link stays.
    auto written = write_if_changed(mimeapps_list, updated, Replace::ThroughLinks);
    if (!written) return std::move(written).take_error();
  }
  return outcome;
}

Result<std::string> scheme_handler_entry_text(const XdgSchemeHandler& handler,
                                              const std::vector<std::string>& schemes) {
  const std::string& executable = handler.executable.native();
  if (!handler.executable.is_absolute()) {
    return make_error("deep link: the program's path is not absolute");
  }
  if (!is_valid_utf8(executable) || executable.find('\0') != std::string::npos) {
    return make_error("deep link: the program's path is not plain UTF-8 text");
  }
  std::string mime_types;
  for (const std::string& scheme : schemes) {
    if (!is_scheme_name(scheme)) return make_error("deep link: \"" + scheme + "\" is not a scheme");
    mime_types += "x-scheme-handler/" + scheme + ";";
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_desktop_entry_string(handler.name) + "\n";
  // %u: the link, as the program's one argument.
  text += "Exec=" + escape_desktop_entry_string(quote_exec_argument(executable)) + " %u\n";
  if (!handler.icon.empty()) text += "Icon=" + escape_desktop_entry_string(handler.icon) + "\n";
  text += "Terminal=false\nNoDisplay=true\n";
  text += "MimeType=" + mime_types + "\n";
  return text;
}

Result<void> register_scheme_handler(std::string_view identifier, std::string_view name,
                                     const std::vector<std::string>& schemes) {
  auto handler = XdgSchemeHandler::for_this_program(identifier, name);
  if (!handler) return std::move(handler).take_error();
  return handler->register_schemes(schemes);
}

}  // namespace kestrin::platform
