#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/memory_trim.h"
#include "platform/process_tree.h"

namespace kestrin::platform {
namespace {

constexpr std::size_t kDirtyBytes = 64u << 20;

// A forked process that runs prepare, reports a number back and then waits to be killed.
class Child {
 public:
  explicit Child(std::function<std::uint32_t()> prepare) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::uint32_t value = prepare();
      (void)!::write(pipe_fds[1], &value, sizeof value);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    if (pid_ > 0 && ::read(pipe_fds[0], &value_, sizeof value_) != sizeof value_) value_ = 0;
    ::close(pipe_fds[0]);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint32_t value() const { return value_; }  // what prepare returned

 private:
  pid_t pid_ = -1;
  std::uint32_t value_ = 0;
};

ProcessEntry entry_of(std::uint32_t pid) {
  auto entry = read_process_entry(pid);
  EXPECT_TRUE(entry.ok()) << entry.error();
  return entry.ok() ? *entry : ProcessEntry{};
}

// Whether this process may advise others (CAP_SYS_NICE in its effective set).
bool can_advise_others() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

void drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capget, &header, data);
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  ::syscall(SYS_capset, &header, data);
}

std::uint32_t dirty_anonymous_memory() {
  void* block =
      ::mmap(nullptr, kDirtyBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 0;
  std::memset(block, 0x5A, kDirtyBytes);
  return 1;
}

TEST(ProcessTree, WalkIsBreadthFirstAndTakesEachIdOnce) {
  const ProcessEntry entries[] = {
      {7, 1, 0},   {10, 5, 0}, {11, 5, 0},  {20, 10, 0}, {21, 11, 0},
      {30, 20, 0}, {5, 1, 0},  {99, 98, 0}, {12, 5, 0},  {12, 5, 0},  // listed twice
      {5, 30, 0},  // a recurring id pointing back into the tree
  };
  EXPECT_EQ(collect_process_tree(5, entries),
            (std::vector<std::uint32_t>{5, 10, 11, 12, 20, 21, 30}));
  EXPECT_EQ(collect_process_tree(99, entries), (std::vector<std::uint32_t>{99}));
  EXPECT_EQ(collect_process_tree(5, {}), (std::vector<std::uint32_t>{5}));
}

TEST(ProcessTree, StatLinesWithAwkwardNames) {
  const std::string tail = " S 4242 100 100 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 1 2\n";
  auto plain = parse_process_stat("100 (bash)" + tail);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, (ProcessEntry{100, 4242, 987654}));
  auto awkward = parse_process_stat("100 (we) (ird) 1 2)" + tail);
  ASSERT_TRUE(awkward.ok()) << awkward.error();
  EXPECT_EQ(*awkward, (ProcessEntry{100, 4242, 987654}));
  EXPECT_FALSE(parse_process_stat("100 bash S 1").ok());
  EXPECT_FALSE(parse_process_stat("100 (bash) S x").ok());
  EXPECT_FALSE(parse_process_stat("").ok());
}

TEST(ProcessTree, RealTreeOfChildAndGrandchild) {
  Child grandchild_parent([] {
    // The grandchild reports nothing; its parent sends back the grandchild's id.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    return static_cast<std::uint32_t>(grandchild);
  });
  Child sibling([] { return 1u; });
  const std::uint32_t grandchild = grandchild_parent.value();
  ASSERT_GT(grandchild, 0u);

  auto entries = snapshot_processes();
  ASSERT_TRUE(entries.ok()) << entries.error();
  const auto tree = collect_process_tree(current_process_id(), *entries);
  ASSERT_GE(tree.size(), 4u);
  EXPECT_EQ(tree[0], current_process_id());
  auto position = [&](std::uint32_t pid) {
    return std::find(tree.begin(), tree.end(), pid) - tree.begin();
  };
  for (std::uint32_t pid : {grandchild_parent.pid(), sibling.pid(), grandchild}) {
    EXPECT_EQ(std::count(tree.begin(), tree.end(), pid), 1) << pid;
  }
  EXPECT_LT(position(grandchild_parent.pid()), position(grandchild));
  EXPECT_LT(position(sibling.pid()), position(grandchild));  // the whole first level first
  EXPECT_EQ(std::count(tree.begin(), tree.end(), static_cast<std::uint32_t>(::getppid())), 0);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), 1u), 0);

  // The tree trim takes this process first, then each child once.
  const auto reports = trim_process_tree();
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0].pid, current_process_id());
  EXPECT_EQ(reports[0].mechanism, TrimMechanism::kMallocTrim);
  ASSERT_TRUE(reports[0].before && reports[0].after);
  EXPECT_GT(reports[0].before->rss_kib, 0u);
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST(MemoryTrim, MapsRangesWorthReclaiming) {
  const char* maps =
      "55d0c0000000-55d0c0021000 r--p 00000000 fd:01 131 /usr/bin/prog\n"
      "55d0c0221000-55d0c0222000 rw-p 00021000 fd:01 131 /usr/bin/prog\n"
      "55d0c1000000-55d0c1400000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
      "7f0000100000-7f0000200000 ---p 00000000 00:00 0 \n"
      "7f0000200000-7f0000300000 rw-s 00000000 00:01 77 /memfd:shm (deleted)\n"
      "7f0000300000-7f0000301000 rw-p 00000000 00:00 0   [anon:js heap]\n"
      "7f0000400000-7f0000401000 r-xp 00000000 fd:01 99 /usr/lib/libc.so.6\n"
      "7f0000500000-7f0000501000 rw-p 00000000 fd:01 98 /home/u/my data file\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
      "7ffc00100000-7ffc00104000 r--p 00000000 00:00 0                          [vvar]\n"
      "7ffc00104000-7ffc00106000 r-xp 00000000 00:00 0                          [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n"
      "garbage line\n";
  EXPECT_EQ(reclaimable_ranges(maps), (std::vector<AddressRange>{
                                          {0x55d0c0221000, 0x55d0c0222000},
                                          {0x55d0c1000000, 0x55d0c1400000},
                                          {0x7f0000000000, 0x7f0000100000},
                                          {0x7f0000300000, 0x7f0000301000},
                                          {0x7f0000500000, 0x7f0000501000},
                                          {0x7ffc00000000, 0x7ffc00021000},
                                      }));
}

TEST(MemoryTrim, SmapsRollupFigures) {
  auto use = parse_smaps_rollup(
      "55d0c0000000-7ffc00106000 ---p 00000000 00:00 0 [rollup]\n"
      "Rss:               70312 kB\nPss:               66001 kB\nPss_Anon:  65000 kB\n");
  ASSERT_TRUE(use.ok()) << use.error();
  EXPECT_EQ(use->rss_kib, 70312u);
  EXPECT_EQ(use->pss_kib, 66001u);
  EXPECT_FALSE(parse_smaps_rollup("Rss: 1 kB\n").ok());
  EXPECT_FALSE(parse_smaps_rollup("Rss: x kB\nPss: 1 kB\n").ok());
}

TEST(MemoryTrim, ChildWithDirtyMemoryIsAdvisedOrRefusedWithTheReason) {
  Child child(dirty_anonymous_memory);
  ASSERT_EQ(child.value(), 1u);
  const TrimReport report = trim_other_process(entry_of(child.pid()));
  EXPECT_EQ(report.pid, child.pid());
  ASSERT_TRUE(report.before.has_value());
  EXPECT_GE(report.before->rss_kib, kDirtyBytes / 1024);
  if (can_advise_others()) {
    EXPECT_EQ(report.mechanism, TrimMechanism::kPageout) << report.error;
    EXPECT_GE(report.advised_bytes, kDirtyBytes);
    ASSERT_TRUE(report.after.has_value());
    EXPECT_LE(report.after->rss_kib, report.before->rss_kib);  // no swap: nothing may leave
  } else {
    EXPECT_FALSE(report.mechanism.has_value());
    EXPECT_EQ(report.error, "process_madvise(MADV_PAGEOUT): Operation not permitted (0x00000001)");
  }
}

TEST(MemoryTrim, WithoutSysNiceTheKernelRefusesAndSaysSo) {
  Child target(dirty_anonymous_memory);
  ASSERT_EQ(target.value(), 1u);
  const ProcessEntry entry = entry_of(target.pid());
  // A helper without CAP_SYS_NICE, as an ordinary user runs, reports what it was told.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    drop_sys_nice();
    const TrimReport report = advise_process(entry, TrimMechanism::kPageout);
    const std::string text = report.mechanism ? "applied" : report.error;
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text(256, '\0');
  const ssize_t got = ::read(pipe_fds[0], text.data(), text.size());
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(pipe_fds[0]);
  ::waitpid(helper, nullptr, 0);
  EXPECT_EQ(text, "process_madvise(MADV_PAGEOUT): Operation not permitted (0x00000001)");
}

TEST(MemoryTrim, ReusedProcessIdIsLeftAlone) {
  Child child([] { return 1u; });
  ProcessEntry stale = entry_of(child.pid());
  stale.start_time += 1;
  const TrimReport report = trim_other_process(stale);
  EXPECT_FALSE(report.mechanism.has_value());
  EXPECT_EQ(report.error, "process " + std::to_string(child.pid()) + ": ended before its trim");

  ProcessEntry gone = stale;
  gone.pid = 0x7FFFFFF0;  // no such process
  EXPECT_EQ(trim_other_process(gone).error, "pidfd_open: No such process (0x00000003)");
}

}  // namespace
}  // namespace kestrin::platform
