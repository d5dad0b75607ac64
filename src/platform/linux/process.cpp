#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/linux/file_descriptor.h"
#include "platform/abandoned_files.h"
#include "platform/web_process_folders.h"

namespace kestrin::platform {
namespace {

constexpr const char* kRunningImage = "/proc/self/exe";

// What the program was given by whoever started it: the new start gets the same.
struct SignalSetup {
  sigset_t mask;
  bool ignored[NSIG] = {};
};

SignalSetup capture_signal_setup() {
  SignalSetup setup;
  sigemptyset(&setup.mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &setup.mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0)
      setup.ignored[signal] = action.sa_handler == SIG_IGN;
  }
  return setup;
}

// Taken before main runs, so before any toolkit changed anything.
const SignalSetup initial_signal_setup = capture_signal_setup();

// Toolkits ignore signals and block them on their threads; exec keeps both, so the new start
// would find, say, SIGTERM blocked. Handlers are reset by exec itself.
void restore_signal_setup(const SignalSetup& setup) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0) continue;
    const bool ignored = action.sa_handler == SIG_IGN;
    if (ignored != setup.ignored[signal])
      ::signal(signal, setup.ignored[signal] ? SIG_IGN : SIG_DFL);
  }
  pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
}

// Descriptors the program opened without close-on-exec (a lock, a socket) would otherwise live
// on in the new start.
void close_descriptors_on_exec() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
#endif
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  const int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(folder);
}

// The new start gets the environment the program was given, not the one it confined its web
// processes with.
std::error_code exec(const char* file, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ChildEnvironment environment;
  ::execve(file, argv.data(), environment.envp());
  return {errno, std::generic_category()};
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink(kRunningImage, error);
  if (error) return make_error(errno_text("find the program", error.value()));
  // The kernel's mark of a file that was replaced or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view path = executable.native(); path.ends_with(kDeleted)) {
    executable = std::string(path.substr(0, path.size() - kDeleted.size()));
  }
  return executable;
}

void exit_now(int code) { ::_exit(code); }

void wait_for_process_end() {
  for (;;) ::pause();
}

void prepare_process_replacement() {
  close_descriptors_on_exec();
  restore_signal_setup(initial_signal_setup);
}

std::error_code replace_process(const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments) {
  return exec(executable.c_str(), arguments);
}

std::error_code replace_process_with_running_image(const std::vector<std::string>& arguments) {
  return exec(kRunningImage, arguments);
}

Result<void> replace_program_file(const std::filesystem::path& target,
                                  std::span<const std::uint8_t> bytes) {
  struct stat installed {};
  if (::stat(target.c_str(), &installed) != 0) {
    return make_error(errno_text("install: read " + target.string(), errno));
  }
  if (!S_ISREG(installed.st_mode)) {
    return make_error("install: " + target.string() + " is not a regular file");
  }
  const std::filesystem::path folder = target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".update-";
  // An install killed mid-write left its file; a live one's is marked in progress.
  remove_abandoned_files(folder, prefix, 6);
  std::string temporary = (folder / (prefix + "XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return make_error(errno_text("install: write beside " + target.string(), errno));
  }
  mark_in_progress(fd);
  const auto fail = [&](std::string_view step) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return make_error(errno_text("install: " + std::string(step), error));
  };
  if (!write_all(fd, bytes.data(), bytes.size())) return fail("write " + temporary);
  if (::fchmod(fd, installed.st_mode & 07777) != 0)
    return fail("set the permissions of " + temporary);
  if (::fsync(fd) != 0) return fail("flush " + temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("replace " + target.string());
  ::close(fd);
  // The rename reaches the disk with its folder; a failure here leaves a complete install.
  sync_folder(folder);
  return {};
}

}  // namespace kestrin::platform
