#include "platform/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "platform/desktop_entry.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrin::platform {
namespace {

constexpr std::string_view kStep = "start at login";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string step_for(std::string_view action, const std::filesystem::path& path) {
  return std::string(kStep) + ": " + std::string(action) + " " + path.string();
}

}  // namespace

Result<std::unique_ptr<XdgAutostart>> XdgAutostart::for_this_program(
    std::string identifier, std::string name, std::vector<std::string> arguments) {
  auto executable = executable_path();
  if (!executable) return make_error(std::string(kStep) + ": " + executable.error());
  // A program whose file was replaced (by an update) is started from the new file.
  std::error_code error;
  if (!std::filesystem::is_regular_file(*executable, error)) {
    return make_error(std::string(kStep) + ": the program's file is gone");
  }
  auto config = roaming_app_data_folder();
  if (!config) {
    return make_error(std::string(kStep) + ": no configuration folder (HOME is not set)");
  }
  return std::make_unique<XdgAutostart>(Options{std::move(identifier), std::move(name),
                                                std::move(*executable), std::move(arguments),
                                                std::move(*config)});
}

XdgAutostart::XdgAutostart(Options options)
    : options_(std::move(options)),
      entry_path_(options_.config_folder / "autostart" / (options_.identifier + ".desktop")) {}

Result<bool> XdgAutostart::is_enabled() const {
  if (!is_plain_file_name(options_.identifier)) {
    return make_error(std::string(kStep) + ": the program's identifier is not a file name");
  }
  struct stat info {};
  if (::stat(entry_path_.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return make_error(errno_text(step_for("read", entry_path_), errno));
  }
  auto text = read_file(entry_path_, kMaxEntryBytes);
  if (!text) return make_error(step_for("read", entry_path_) + ": " + text.error());
  return !autostart_entry_is_switched_off(*text);
}

Result<void> XdgAutostart::enable() const {
  if (!is_plain_file_name(options_.identifier)) {
    return make_error(std::string(kStep) + ": the program's identifier is not a file name");
  }
  auto text = autostart_entry_text(options_.name, options_.executable, options_.arguments);
  if (!text) return std::move(text).take_error();
  const std::filesystem::path folder = entry_path_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return make_error(errno_text(step_for("create folder", folder), error.value()));
  auto written = replace_file(entry_path_, *text);
  if (!written) return make_error(step_for("write", entry_path_) + ": " + written.error());
  return {};
}

Result<void> XdgAutostart::disable() const {
  if (!is_plain_file_name(options_.identifier)) {
    return make_error(std::string(kStep) + ": the program's identifier is not a file name");
  }
  if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return make_error(errno_text(step_for("remove", entry_path_), errno));
  }
  return {};
}

Result<std::unique_ptr<Autostart>> make_autostart(std::string identifier, std::string name,
                                                  std::vector<std::string> arguments) {
  auto autostart =
      XdgAutostart::for_this_program(std::move(identifier), std::move(name), std::move(arguments));
  if (!autostart) return std::move(autostart).take_error();
  return std::unique_ptr<Autostart>(std::move(*autostart));
}

}  // namespace kestrin::platform
