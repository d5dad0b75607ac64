#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrin::platform {

// One process as the system lists it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // When the process started, in clock ticks after boot: a process id that was reused by a
  // later process comes with a different start time.
  std::uint64_t start_time = 0;

  bool operator==(const ProcessEntry&) const = default;
};

std::uint32_t current_process_id();

// Every process the system lists, read in one pass (from /proc). A process that ends while the
// list is read is left out. Fails only when the list itself cannot be read.
Result<std::vector<ProcessEntry>> snapshot_processes();

// One process's entry, read again (to tell whether it is still the process a snapshot saw).
Result<ProcessEntry> read_process_entry(std::uint32_t pid);

// The entry in the text of /proc/PID/stat; the command name may hold spaces and parentheses.
Result<ProcessEntry> parse_process_stat(std::string_view text);

// root, then every process descended from it, breadth first, each id once; children in the
// order the entries list them. A parent id that recurs (an id the system reused) cannot loop.
std::vector<std::uint32_t> collect_process_tree(std::uint32_t root,
                                                std::span<const ProcessEntry> entries);

}  // namespace kestrin::platform
