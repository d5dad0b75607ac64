#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/paths.h"

namespace kestrin::shell {
namespace {

constexpr std::string_view kStep = "start at login";
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;


std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether the desktop was told to skip the entry (Hidden, or the switch of GNOME's and other
// desktops' startup-program lists) in its [Desktop Entry] group.
bool entry_is_switched_off(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

std::string step_for(std::string_view action, const std::filesystem::path& path) {
  return std::string(kStep) + ": " + std::string(action) + " " + path.string();
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(kReservedInExec) != std::string_view::npos;
  std::string quoted;
  if (needs_quotes) quoted.push_back('"');
  for (char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (needs_quotes) quoted.push_back('"');
  return quoted;
}

std::string escape_desktop_entry_string(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

Result<std::string> autostart_entry_text(std::string_view name,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments) {
  if (!executable.is_absolute()) {
    return make_error(std::string(kStep) + ": the program's path is not absolute");
  }
  std::vector<std::string_view> command = {executable.native()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string exec;
  for (std::string_view part : command) {
    // A desktop entry is UTF-8 text, and a null byte would end the value early.
    if (!is_valid_utf8(part) || part.find('\0') != std::string_view::npos) {
      return make_error(std::string(kStep) +
                        ": the program's command line is not plain UTF-8 text");
    }
    if (!exec.empty()) exec.push_back(' ');
    exec += quote_exec_argument(part);
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_desktop_entry_string(name) + "\n";
  text += "Exec=" + escape_desktop_entry_string(exec) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<std::unique_ptr<XdgAutostart>> XdgAutostart::for_this_program(
    std::string identifier, std::string name, std::vector<std::string> arguments) {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return make_error(errno_text(std::string(kStep) + ": find the program", error.value()));
  // A program whose file was replaced (by an update) is started from the new file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view path = executable.native(); path.ends_with(kDeleted)) {
    executable = std::string(path.substr(0, path.size() - kDeleted.size()));
    if (!std::filesystem::is_regular_file(executable, error)) {
      return make_error(std::string(kStep) + ": the program's file is gone");
    }
  }
  auto config = platform::roaming_app_data_folder();
  if (!config) {
    return make_error(std::string(kStep) + ": no configuration folder (HOME is not set)");
  }
  return std::make_unique<XdgAutostart>(Options{std::move(identifier), std::move(name),
                                                std::move(executable), std::move(arguments),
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
  return !entry_is_switched_off(*text);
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

}  // namespace kestrin::shell
