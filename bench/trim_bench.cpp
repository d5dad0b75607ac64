// What each reclaim mechanism really gives back on this machine: a child process holds
// 64 MiB of dirty anonymous memory, or 64 MiB of clean file pages in a private writable
// mapping, and is advised from here. Counters in MiB are the child's Rss/Pss before and
// after; the label says which mechanism applied or why the kernel refused it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/memory_trim.h"
#include "platform/process_tree.h"

namespace {

using namespace kestrin;
using namespace kestrin::platform;

constexpr std::size_t kBlockBytes = 64u << 20;
constexpr double kKibPerMib = 1024.0;

enum class Memory { kDirtyAnonymous, kCleanFile };

// The static initialiser writes the file on the first call, as 64 chunks of 1 MiB; later calls in
// the same process only return the path.
std::filesystem::path scratch_file() {
  static const std::filesystem::path path = [] {
    auto file = std::filesystem::temp_directory_path() / "kestrin-trim-bench.bin";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::vector<char> chunk(1 << 20, 'k');
    for (std::size_t i = 0; i < kBlockBytes / chunk.size(); ++i)
      out.write(chunk.data(), chunk.size());
    return file;
  }();
  return path;
}

// A child that fills its memory as asked, says so, and waits to be killed.
pid_t start_child(Memory memory) {
  // Asked for before the fork, so the parent writes the file and remembers it. Done in the child,
  // that memory would die with it and the next child would write the file again.
  const std::string file = scratch_file().string();
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char* block = nullptr;
    if (memory == Memory::kDirtyAnonymous) {
      block = static_cast<char*>(
          ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      // A new anonymous mapping has no pages until it is touched; writing all of it makes the full
      // 64 MiB resident and dirty.
      std::memset(block, 0x5A, kBlockBytes);
    } else {
      // Read-only access is enough for a writable private mapping, since writes would go to
      // private copies and not to the file.
      const int fd = ::open(file.c_str(), O_RDONLY);
      block = static_cast<char*>(
          ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
      // volatile keeps the compiler from dropping the loop. One read per 4096 bytes brings the
      // pages in and leaves them clean.
      volatile char sum = 0;
      for (std::size_t i = 0; i < kBlockBytes; i += 4096) sum = sum + block[i];  // read only
    }
    (void)!::write(ready[1], "1", 1);
    // pause returns after a handled signal, so the loop keeps the memory held until stop_child
    // kills the process.
    for (;;) ::pause();
  }
  // Blocks until the child's byte arrives, which it sends only after filling its memory, so the
  // caller does not measure a half-filled child.
  char byte = 0;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

// Waiting after the kill reaps the child, so no zombie is left and its memory is gone before the
// next iteration.
void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reads the caller's own capability sets (pid 0), clears one bit and writes them back. Version 3
// splits each set over two 32-bit words, hence two data entries.
void drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capget, &header, data);
  // The division picks the word and the remainder the bit. Permitted must lose the bit too, or the
  // process could raise it again.
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  ::syscall(SYS_capset, &header, data);
}

// Goes through a pipe as raw bytes, so the error is a fixed array; a std::string would carry a
// pointer that means nothing in another process.
struct Outcome {
  bool applied = false;
  std::uint64_t advised = 0;
  MemoryUse before, after;
  double seconds = 0;
  char error[160] = {};
};

// The clock spans the whole advise_process call. A reading missing from the report leaves the
// default MemoryUse in its place.
Outcome advise_now(const ProcessEntry& entry, TrimMechanism mechanism) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  const TrimReport report = advise_process(entry, mechanism);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.applied = report.mechanism.has_value();
  outcome.advised = report.advised_bytes;
  if (report.before) outcome.before = *report.before;
  if (report.after) outcome.after = *report.after;
  // Copies at most 159 characters; the array starts zeroed, so the last byte remains the
  // terminator.
  std::strncpy(outcome.error, report.error.c_str(), sizeof outcome.error - 1);
  return outcome;
}

// The same from a helper process without CAP_SYS_NICE, as an ordinary user's program runs.
Outcome advise_unprivileged(const ProcessEntry& entry, TrimMechanism mechanism) {
  // The capability is dropped in a forked helper so that the benchmark process keeps its own for
  // later runs. If no pipe can be made, the default outcome goes back, with applied false and an
  // empty error.
  Outcome outcome;
  int channel[2];
  if (::pipe(channel) != 0) return outcome;
  const pid_t helper = ::fork();
  if (helper == 0) {
    drop_sys_nice();
    // The helper leaves through _exit afterwards, so it does not run exit handlers or flush output
    // buffers inherited from the benchmark.
    const Outcome result = advise_now(entry, mechanism);
    (void)!::write(channel[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(channel[1]);
  (void)!::read(channel[0], &outcome, sizeof outcome);
  ::close(channel[0]);
  ::waitpid(helper, nullptr, 0);
  return outcome;
}

void BM_AdviseChild(benchmark::State& state, Memory memory, TrimMechanism mechanism,
                    bool privileged) {
  // Every iteration overwrites this, so the counters and the label describe the last child only,
  // while the time covers all iterations.
  Outcome last;
  for (auto _ : state) {
    // A fresh child each time, since advice already given to one would change what the next
    // measurement finds.
    const pid_t child = start_child(memory);
    auto entry = read_process_entry(static_cast<std::uint32_t>(child));
    if (!entry) {
      state.SkipWithError(entry.error().c_str());
      stop_child(child);
      return;
    }
    last = privileged ? advise_now(*entry, mechanism) : advise_unprivileged(*entry, mechanism);
    // Only the advice is reported as time; forking and filling the child are left out.
    state.SetIterationTime(last.seconds);
    stop_child(child);
  }
  // The counters convert KiB to MiB, so 65536 reads as 64; advised is in bytes and is divided by 1
  // << 20 instead.
  state.counters["rss_before_MiB"] = last.before.rss_kib / kKibPerMib;
  state.counters["rss_after_MiB"] = last.after.rss_kib / kKibPerMib;
  state.counters["pss_before_MiB"] = last.before.pss_kib / kKibPerMib;
  state.counters["pss_after_MiB"] = last.after.pss_kib / kKibPerMib;
  state.counters["advised_MiB"] = static_cast<double>(last.advised) / (1 << 20);
  state.SetLabel(last.applied ? std::string(mechanism_name(mechanism)) + " applied"
                              : std::string(last.error));
}
// Manual time makes the library use the SetIterationTime values. The count is fixed because the
// untimed setup costs far more than a short measured time would suggest.
BENCHMARK_CAPTURE(BM_AdviseChild, anon_pageout, Memory::kDirtyAnonymous, TrimMechanism::kPageout,
                  true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdviseChild, anon_cold, Memory::kDirtyAnonymous, TrimMechanism::kCold, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdviseChild, file_pageout, Memory::kCleanFile, TrimMechanism::kPageout, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdviseChild, file_cold, Memory::kCleanFile, TrimMechanism::kCold, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// Pairs with anon_pageout: same memory and mechanism, but advised from the helper without the
// capability.
BENCHMARK_CAPTURE(BM_AdviseChild, anon_pageout_no_sys_nice, Memory::kDirtyAnonymous,
                  TrimMechanism::kPageout, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdviseChild, file_pageout_no_sys_nice, Memory::kCleanFile,
                  TrimMechanism::kPageout, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// This process: 64 MiB of small blocks freed behind one that stays, so the heap cannot
// shrink by itself; malloc_trim(0) gives the free pages in the middle back.
void BM_MallocTrimOwnProcess(benchmark::State& state) {
  TrimReport last;
  for (auto _ : state) {
    std::vector<void*> blocks;
    // Makes 16778 blocks, small enough for glibc to take from the heap by default instead of
    // mapping each one separately.
    for (std::size_t total = 0; total < kBlockBytes; total += 4000) {
      void* block = std::malloc(4000);
      std::memset(block, 1, 4000);
      blocks.push_back(block);
    }
    // Allocated after all the blocks and freed only after the trim, so it stays in use while they
    // are given back.
    void* pin = std::malloc(4000);
    for (void* block : blocks) std::free(block);
    const auto start = std::chrono::steady_clock::now();
    last = trim_own_process();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::free(pin);
  }
  if (last.before && last.after) {
    state.counters["rss_before_MiB"] = last.before->rss_kib / kKibPerMib;
    state.counters["rss_after_MiB"] = last.after->rss_kib / kKibPerMib;
  }
}
BENCHMARK(BM_MallocTrimOwnProcess)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The cost of finding the tree: one pass over /proc and the walk.
void BM_SnapshotAndWalk(benchmark::State& state) {
  std::size_t processes = 0;
  for (auto _ : state) {
    auto entries = snapshot_processes();
    // A failed snapshot counts as 0 processes and skips the walk.
    processes = entries ? entries->size() : 0;
    if (entries) benchmark::DoNotOptimize(collect_process_tree(current_process_id(), *entries));
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_SnapshotAndWalk)->Unit(benchmark::kMicrosecond);

// Carries a machine fact into the report and times nothing useful. Dirty anonymous pages need swap
// to be paged out, so a total of 0 helps explain the anon_pageout figures.
void BM_SwapOnThisMachine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
  auto meminfo = read_file("/proc/meminfo", 1 << 16);
  double swap_mib = 0;
  if (meminfo) {
    const std::size_t at = meminfo->find("SwapTotal:");
    // "SwapTotal:" is ten characters long, so the number is read from just past the colon; 2097152
    // kB becomes 2048.
    if (at != std::string::npos) swap_mib = std::atof(meminfo->c_str() + at + 10) / kKibPerMib;
  }
  state.counters["swap_total_MiB"] = swap_mib;
}
BENCHMARK(BM_SwapOnThisMachine)->Iterations(1);

}  // namespace
