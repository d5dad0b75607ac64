#include "shell/process.h"

#include <cstdio>
#include <system_error>

#include "base/fatal.h"
#include "base/log.h"
#include "platform/process.h"

namespace kestrin::shell {
namespace {

// The thread that is running the exit hooks; a hook that asks for an exit ends the process
// straight away instead of waiting for itself.
thread_local bool running_exit_hooks = false;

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
  auto executable = platform::executable_path();
  if (!executable) return make_error("process: " + executable.error());
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  ProcessControl control(std::move(*executable), std::move(arguments));
  control.running_image_fallback_ = true;
  return control;
}

void ProcessControl::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

void ProcessControl::run_exit_hooks() {
  if (running_exit_hooks) return;
  if (exiting_.exchange(true)) platform::wait_for_process_end();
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
  platform::exit_now(code);
}

void ProcessControl::restart() {
  run_exit_hooks();
  std::fflush(nullptr);
  platform::prepare_process_replacement();

  const std::error_code exec_error = platform::replace_process(executable_, arguments_);
  std::string failure = errno_text("restart: start " + executable_.string(), exec_error.value());
  // Without its file, the program still comes back as the version that is running.
  if (running_image_fallback_ && exec_error == std::errc::no_such_file_or_directory) {
    const std::error_code fallback_error = platform::replace_process_with_running_image(arguments_);
    append_alternative(failure,
                       errno_text("start the running program again", fallback_error.value()));
  }
  log_line({}, failure);
  platform::exit_now(kFatalExitCode);
}

}  // namespace kestrin::shell
