#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_tree.h"

// Giving memory back from this process and the processes it started (its web view's), while
// the main window is out of sight.
namespace kestrin::platform {

// Resident memory of one process, from /proc/PID/smaps_rollup.
struct MemoryUse {
  std::uint64_t rss_kib = 0;  // pages mapped into the process
  std::uint64_t pss_kib = 0;  // the same with shared pages divided among their sharers
};

Result<MemoryUse> parse_smaps_rollup(std::string_view text);
Result<MemoryUse> read_memory_use(std::uint32_t pid);

struct AddressRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte

  bool operator==(const AddressRange&) const = default;
};

// The ranges of a /proc/PID/maps text worth reclaiming: private mappings that are writable or
// anonymous (heap, stacks, data segments, anonymous maps). Shared mappings (other processes
// use them too), inaccessible reservations and the kernel's own ([vdso], [vvar]...) are left.
std::vector<AddressRange> reclaimable_ranges(std::string_view maps_text);

enum class TrimMechanism {
  kMallocTrim,  // this process: the allocator hands its free memory back to the system
  kPageout,     // another process: MADV_PAGEOUT, its pages are reclaimed now
  kCold,        // another process: MADV_COLD, its pages are reclaimed first under pressure
};

std::string_view mechanism_name(TrimMechanism mechanism);

// What a trim did to one process.
struct TrimReport {
  std::uint32_t pid = 0;
  std::optional<TrimMechanism> mechanism;  // the one that was applied; none when all failed
  std::uint64_t advised_bytes = 0;         // for kPageout and kCold: the bytes advised
  std::optional<MemoryUse> before;         // none when it could not be read
  std::optional<MemoryUse> after;
  std::string error;  // why nothing was applied, alternatives joined with "; "
};

// malloc_trim(0) on this process.
TrimReport trim_own_process();

// One advice over a process's reclaimable ranges, given through a pidfd with
// process_madvise. The kernel asks for CAP_SYS_NICE to advise another process; without it the
// report carries "process_madvise(MADV_PAGEOUT): Operation not permitted (0x00000001)".
// Refuses a process whose start time differs from the entry's (its id was reused).
TrimReport advise_process(const ProcessEntry& process, TrimMechanism advice);

// Another process of the tree: MADV_PAGEOUT, and MADV_COLD when the kernel does not take it.
TrimReport trim_other_process(const ProcessEntry& process);

// This process first, then all its descendants, breadth first. Nothing at all when the process
// list cannot be read. Every failure is kept in its report and the next process is tried.
std::vector<TrimReport> trim_process_tree();

}  // namespace kestrin::platform
