#include "platform/desktop_entry.h"

#include <algorithm>

#include "base/utf8.h"

namespace kestrin::platform {
namespace {

constexpr std::string_view kStep = "start at login";
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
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

bool autostart_entry_is_switched_off(std::string_view text) {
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

bool is_scheme_name(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string scheme_handler_entry_name(std::string_view identifier) {
  return std::string(identifier) + "-handler";
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id) {
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
  std::vector<std::string_view> lines;
  for (std::string_view rest = mimeapps; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<std::string> out;
  bool in_defaults = false, seen_defaults = false, written = false;
  std::size_t insert_at = 0;  // after the last key of [Default Applications]
  for (std::string_view raw : lines) {
    const std::string_view line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      in_defaults = line == "[Default Applications]";
      if (in_defaults) {
        seen_defaults = true;
        insert_at = out.size() + 1;
      }
    } else if (in_defaults && !line.empty() && line.front() != '#') {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos && trim(line.substr(0, equals)) == mime_type) {
        if (!written) out.push_back(entry);
        written = true;
        insert_at = out.size();
        continue;
      }
      insert_at = out.size() + 1;
    }
    out.emplace_back(raw);
  }
  if (!written) {
    if (seen_defaults) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
    } else {
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
      out.push_back(entry);
    }
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

}  // namespace kestrin::platform
