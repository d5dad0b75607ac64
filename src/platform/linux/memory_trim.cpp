#include "platform/memory_trim.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/linux/file_descriptor.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_process_madvise
#define SYS_process_madvise 440
#endif
#ifndef MADV_COLD
#define MADV_COLD 20
#endif
#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace kestrin::platform {
namespace {

constexpr std::size_t kMaxSmapsRollupBytes = 64 * 1024;
// A web process maps a few thousand ranges; its maps text stays far below this.
constexpr std::size_t kMaxMapsBytes = 64 * 1024 * 1024;
// The kernel takes at most this many ranges per call (UIO_MAXIOV) and silently shortens a
// call longer than about 2 GiB; calls kept below both limits make a short answer mean that
// the range after the advised ones was refused.
constexpr std::size_t kMaxRangesPerCall = 1024;
constexpr std::uint64_t kMaxBytesPerCall = std::uint64_t{1} << 30;

std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool parse_hex(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The kB figure of a "Name:   1234 kB" line of smaps_rollup, when the line has that name.
bool read_kib_line(std::string_view line, std::string_view name, std::uint64_t& kib) {
  if (!line.starts_with(name)) return false;
  line.remove_prefix(name.size());
  const std::string_view number = next_field(line);
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), kib);
  return error == std::errc() && end == number.data() + number.size() && !number.empty();
}

bool is_reclaimable(std::string_view perms, std::uint64_t inode, std::string_view path) {
  if (perms.size() < 4 || perms[3] != 'p') return false;  // shared with other processes
  if (perms.substr(0, 3) == "---") return false;          // a reservation or guard
  const bool anonymous_name =
      path.empty() || path == "[heap]" || path.starts_with("[stack") || path.starts_with("[anon:");
  if (path.starts_with('[') && !anonymous_name) return false;  // [vdso], [vvar], [vsyscall]...
  const bool anonymous = inode == 0 && anonymous_name;
  return anonymous || perms[1] == 'w';
}

int advice_value(TrimMechanism mechanism) {
  return mechanism == TrimMechanism::kCold ? MADV_COLD : MADV_PAGEOUT;
}

std::string advice_step(TrimMechanism mechanism) {
  return mechanism == TrimMechanism::kCold ? "process_madvise(MADV_COLD)"
                                           : "process_madvise(MADV_PAGEOUT)";
}

struct AdviceOutcome {
  Result<std::uint64_t> advised;
  int error_number = 0;  // the errno behind a failure
};

// Errors that concern the whole process rather than one of its ranges.
bool refuses_process(int error_number) {
  return error_number == EPERM || error_number == ESRCH || error_number == EBADF ||
         error_number == ENOSYS || error_number == EFAULT;
}

AdviceOutcome advise_ranges(int pidfd, const std::vector<AddressRange>& ranges,
                            TrimMechanism mechanism) {
  std::vector<iovec> pieces;
  for (const AddressRange& range : ranges) {
    for (std::uint64_t start = range.start; start < range.end; start += kMaxBytesPerCall) {
      const std::uint64_t length = std::min(range.end - start, kMaxBytesPerCall);
      pieces.push_back({reinterpret_cast<void*>(start), static_cast<std::size_t>(length)});
    }
  }
  std::uint64_t advised = 0;
  int last_error = 0;
  bool some_refused = false;
  std::size_t next = 0;
  while (next < pieces.size()) {
    std::size_t count = 0;
    std::uint64_t total = 0;
    while (next + count < pieces.size() && count < kMaxRangesPerCall &&
           total + pieces[next + count].iov_len <= kMaxBytesPerCall) {
      total += pieces[next + count].iov_len;
      ++count;
    }
    const long done =
        ::syscall(SYS_process_madvise, pidfd, &pieces[next], count, advice_value(mechanism), 0u);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (refuses_process(errno))
        return {make_error(errno_text(advice_step(mechanism), errno)), errno};
      // The first range of the call was refused (locked, huge pages, gone): go on after it.
      last_error = errno;
      some_refused = true;
      ++next;
      continue;
    }
    advised += static_cast<std::uint64_t>(done);
    std::uint64_t left = static_cast<std::uint64_t>(done);
    const std::size_t end = next + count;
    while (next < end && left >= pieces[next].iov_len) {
      left -= pieces[next].iov_len;
      ++next;
    }
    if (next < end) {  // stopped short: this range was refused
      some_refused = true;
      ++next;
    }
  }
  if (advised == 0 && some_refused) {
    const int error_number = last_error != 0 ? last_error : EINVAL;
    return {make_error(errno_text(advice_step(mechanism), error_number)), error_number};
  }
  return {advised, 0};
}

TrimReport advise(const ProcessEntry& process, TrimMechanism mechanism, int& error_number) {
  TrimReport report;
  report.pid = process.pid;
  error_number = 0;
  if (mechanism == TrimMechanism::kMallocTrim) {
    report.error = "malloc_trim: only for this process";
    return report;
  }
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0u)));
  if (pidfd.get() < 0) {
    error_number = errno;
    report.error = errno_text("pidfd_open", errno);
    return report;
  }
  auto maps = read_file("/proc/" + std::to_string(process.pid) + "/maps", kMaxMapsBytes);
  if (!maps) {
    report.error = "process maps: " + maps.error();
    return report;
  }
  // Still the process that was listed: the pidfd and the maps were taken from it.
  auto now = read_process_entry(process.pid);
  if (!now || now->start_time != process.start_time) {
    error_number = ESRCH;
    report.error = "process " + std::to_string(process.pid) + ": ended before its trim";
    return report;
  }
  const std::vector<AddressRange> ranges = reclaimable_ranges(*maps);
  if (auto use = read_memory_use(process.pid)) report.before = *use;
  AdviceOutcome outcome = advise_ranges(pidfd.get(), ranges, mechanism);
  if (auto use = read_memory_use(process.pid)) report.after = *use;
  if (!outcome.advised) {
    error_number = outcome.error_number;
    report.error = outcome.advised.error();
    return report;
  }
  report.mechanism = mechanism;
  report.advised_bytes = *outcome.advised;
  return report;
}

}  // namespace

Result<MemoryUse> parse_smaps_rollup(std::string_view text) {
  MemoryUse use;
  bool have_rss = false;
  bool have_pss = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    have_rss = have_rss || read_kib_line(line, "Rss:", use.rss_kib);
    have_pss = have_pss || read_kib_line(line, "Pss:", use.pss_kib);
  }
  if (!have_rss || !have_pss) return make_error("memory use: no Rss or Pss figure");
  return use;
}

Result<MemoryUse> read_memory_use(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup", kMaxSmapsRollupBytes);
  if (!text) return make_error("memory use: " + text.error());
  return parse_smaps_rollup(*text);
}

std::vector<AddressRange> reclaimable_ranges(std::string_view maps_text) {
  std::vector<AddressRange> ranges;
  while (!maps_text.empty()) {
    const std::size_t end = maps_text.find('\n');
    std::string_view line = maps_text.substr(0, end);
    maps_text.remove_prefix(end == std::string_view::npos ? maps_text.size() : end + 1);

    // "start-end perms offset dev inode path", the path optional and free to hold spaces.
    const std::string_view span = next_field(line);
    const std::string_view perms = next_field(line);
    next_field(line);  // offset
    next_field(line);  // device
    const std::string_view inode_text = next_field(line);
    const std::size_t path_start = line.find_first_not_of(' ');
    const std::string_view path =
        path_start == std::string_view::npos ? std::string_view{} : line.substr(path_start);

    const std::size_t dash = span.find('-');
    AddressRange range;
    std::uint64_t inode = 0;
    if (dash == std::string_view::npos || !parse_hex(span.substr(0, dash), range.start) ||
        !parse_hex(span.substr(dash + 1), range.end) || range.end <= range.start ||
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode).ec !=
            std::errc()) {
      continue;
    }
    if (is_reclaimable(perms, inode, path)) ranges.push_back(range);
  }
  return ranges;
}

std::string_view mechanism_name(TrimMechanism mechanism) {
  switch (mechanism) {
    case TrimMechanism::kMallocTrim:
      return "malloc_trim";
    case TrimMechanism::kPageout:
      return "MADV_PAGEOUT";
    case TrimMechanism::kCold:
      return "MADV_COLD";
  }
  return "";
}

TrimReport trim_own_process() {
  TrimReport report;
  report.pid = current_process_id();
  if (auto use = read_memory_use(report.pid)) report.before = *use;
  ::malloc_trim(0);
  if (auto use = read_memory_use(report.pid)) report.after = *use;
  report.mechanism = TrimMechanism::kMallocTrim;
  return report;
}

TrimReport advise_process(const ProcessEntry& process, TrimMechanism advice) {
  int error_number = 0;
  return advise(process, advice, error_number);
}

TrimReport trim_other_process(const ProcessEntry& process) {
  int error_number = 0;
  TrimReport pageout = advise(process, TrimMechanism::kPageout, error_number);
  // EINVAL for every range: a kernel that does not take MADV_PAGEOUT from another process.
  if (pageout.mechanism || error_number != EINVAL) return pageout;
  TrimReport cold = advise(process, TrimMechanism::kCold, error_number);
  if (!cold.mechanism) {
    std::string failures = std::move(pageout.error);
    append_alternative(failures, cold.error);
    cold.error = std::move(failures);
  }
  return cold;
}

std::vector<TrimReport> trim_process_tree() {
  auto entries = snapshot_processes();
  if (!entries) return {};
  const std::uint32_t own = current_process_id();
  std::unordered_map<std::uint32_t, ProcessEntry> by_id;
  for (const ProcessEntry& entry : *entries) by_id.emplace(entry.pid, entry);

  std::vector<TrimReport> reports;
  for (std::uint32_t pid : collect_process_tree(own, *entries)) {
    if (pid == own) {
      reports.push_back(trim_own_process());
    } else if (auto it = by_id.find(pid); it != by_id.end()) {
      reports.push_back(trim_other_process(it->second));
    }
  }
  return reports;
}

}  // namespace kestrin::platform
