#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrin::shell {

// Ending and restarting the program. Before either, the registered exit hooks run once, in
// the order they were added, on the thread that asked (saving the window state, for example).
// The process then ends at once without running static destructors, since other threads of the
// program may still be using what they would tear down.
class ProcessControl {
 public:
  // executable: the file to start again, arguments: the full argument vector (argv[0] first).
  ProcessControl(std::filesystem::path executable, std::vector<std::string> arguments);

  // This program as it was started: its file (resolved now, so a restart after an update
  // starts the new file at the same place) and its original arguments.
  static Result<ProcessControl> for_this_process(int argc, char** argv);

  ProcessControl(ProcessControl&& other) noexcept;
  ProcessControl(const ProcessControl&) = delete;
  ProcessControl& operator=(const ProcessControl&) = delete;

  void add_exit_hook(std::function<void()> hook);

  [[noreturn]] void exit(int code);
  // Replaces the process with a new start of the program, same arguments and environment.
  // When that cannot be done, the failure is written to standard error and the process ends
  // with the fatal exit code.
  [[noreturn]] void restart();

  const std::filesystem::path& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  // Runs the hooks the first time; a second exit or restart from another thread waits here
  // for the first one to end the process.
  void run_exit_hooks();

  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> hooks_;
  std::atomic<bool> exiting_{false};
  bool running_image_fallback_ = false;  // this program: its running image when its file is gone
};

}  // namespace kestrin::shell
