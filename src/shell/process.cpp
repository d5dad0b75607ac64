#include "shell/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/fatal.h"

namespace kestrin::shell {
namespace {

// The thread that is running the exit hooks; a hook that asks for an exit ends the process
// straight away instead of waiting for itself.
thread_local bool running_exit_hooks = false;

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

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

}  // namespace

ProcessControl::ProcessControl(std::filesystem::path executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {
  if (arguments_.empty()) arguments_.push_back(executable_.string());
}

ProcessControl::ProcessControl(ProcessControl&& other) noexcept
    : executable_(std::move(other.executable_)),
      arguments_(std::move(other.arguments_)),
      hooks_(std::move(other.hooks_)),
      running_image_fallback_(other.running_image_fallback_) {}

Result<ProcessControl> ProcessControl::for_this_process(int argc, char** argv) {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(errno_text("process: find the program", error.value()));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view path = executable.native(); path.ends_with(kDeleted)) {
    executable = std::string(path.substr(0, path.size() - kDeleted.size()));
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  ProcessControl control(std::move(executable), std::move(arguments));
  control.running_image_fallback_ = true;
  return control;
}

void ProcessControl::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

void ProcessControl::run_exit_hooks() {
  if (running_exit_hooks) return;
  if (exiting_.exchange(true)) wait_for_the_end();
  running_exit_hooks = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(hooks_);
  }
  // A hook that fails has its message written; the others still run.
  for (auto& hook : hooks) run_thread_body(hook);
}

void ProcessControl::exit(int code) {
  run_exit_hooks();
  std::fflush(nullptr);
  ::_exit(code);
}

void ProcessControl::restart() {
  run_exit_hooks();
  std::vector<char*> argv;
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_descriptors_on_exec();
  restore_signal_setup(initial_signal_setup);

  ::execv(executable_.c_str(), argv.data());
  const int exec_error = errno;
  std::string failure = errno_text("restart: start " + executable_.string(), exec_error);
  // Without its file, the program still comes back as the version that is running.
  if (running_image_fallback_ && exec_error == ENOENT) {
    ::execv("/proc/self/exe", argv.data());
    append_alternative(failure, errno_text("start the running program again", errno));
  }
  std::fputs((failure + "\n").c_str(), stderr);
  ::_exit(kFatalExitCode);
}

}  // namespace kestrin::shell
