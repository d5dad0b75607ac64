#include "platform/process_tree.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"

namespace kestrin::platform {
namespace {

// /proc/PID/stat is one short line; the command name is at most 64 bytes.
constexpr std::size_t kMaxStatBytes = 4096;

template <class Number>
bool parse_number(std::string_view text, Number& number) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

// The field at index (0 = the first after the command name), separated by single spaces.
std::string_view field_after_name(std::string_view rest, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return {};
    rest.remove_prefix(space + 1);
  }
  return rest.substr(0, rest.find_first_of(" \n"));
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<ProcessEntry> parse_process_stat(std::string_view text) {
  // "pid (name) state ppid pgrp ... starttime ...": the name ends at the last ')'.
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 > text.size()) {
    return make_error("process stat: unexpected format");
  }
  ProcessEntry entry;
  const std::string_view rest = text.substr(close + 2);
  // After the name: state (0), parent id (1), ..., start time (19).
  if (!parse_number(text.substr(0, open), entry.pid) ||
      !parse_number(field_after_name(rest, 1), entry.parent_pid) ||
      !parse_number(field_after_name(rest, 19), entry.start_time)) {
    return make_error("process stat: unexpected format");
  }
  return entry;
}

Result<ProcessEntry> read_process_entry(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
  if (!text) return make_error("process " + std::to_string(pid) + ": " + text.error());
  return parse_process_stat(*text);
}

Result<std::vector<ProcessEntry>> snapshot_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc"), ::closedir);
  if (!folder) return make_error(errno_text("process list", errno));
  std::vector<ProcessEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(folder.get());
    if (!item) {
      if (errno != 0) return make_error(errno_text("process list", errno));
      break;
    }
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(item->d_name), pid)) continue;  // "self", "meminfo"...
    if (auto entry = read_process_entry(pid); entry.ok()) entries.push_back(*entry);
  }
  return entries;
}

std::vector<std::uint32_t> collect_process_tree(std::uint32_t root,
                                                std::span<const ProcessEntry> entries) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const ProcessEntry& entry : entries) children[entry.parent_pid].push_back(entry.pid);

  std::vector<std::uint32_t> found{root};
  std::unordered_set<std::uint32_t> seen{root};
  for (std::size_t next = 0; next < found.size(); ++next) {
    const auto it = children.find(found[next]);
    if (it == children.end()) continue;
    for (std::uint32_t child : it->second) {
      if (seen.insert(child).second) found.push_back(child);
    }
  }
  return found;
}

}  // namespace kestrin::platform
