// Starts of the real program for the tests: the executable with folders of its own and the
// session's environment, as a person's desktop would start it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/web_process_folders.h"

namespace kestrin::testing {

inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One start of a program with a home of its own, so settings and window state start empty.
class Started {
 public:
  struct Options {
    std::optional<std::string> settings_file;
    // The session's runtime folder (XDG_RUNTIME_DIR): home/runtime, or none at all.
    bool runtime_folder = true;
    // HOME is the test's home too, not only the XDG folders.
    bool home_is_home = false;
  };

  Started(const std::string& program, std::vector<std::string> args,
          const std::filesystem::path& home,
          std::optional<std::string> settings_file = std::nullopt)
      : Started(program, std::move(args), home, Options{std::move(settings_file)}) {}

  Started(const std::string& program, std::vector<std::string> args,
          const std::filesystem::path& home, const Options& options) {
    namespace fs = std::filesystem;
    const fs::path config = home / "config";
    fs::create_directories(config / "com.kestrin.desktop");
    if (options.settings_file) {
      std::ofstream(config / "com.kestrin.desktop" / "desktop-settings.json")
          << *options.settings_file;
    }
    // The environment this test process was given, before it confined its own web processes.
    std::vector<std::string> env;
    const platform::ChildEnvironment given;
    for (const std::string& entry : given.entries()) {
      if (entry.rfind("XDG_CONFIG_HOME=", 0) && entry.rfind("XDG_DATA_HOME=", 0) &&
          entry.rfind("XDG_CACHE_HOME=", 0) && entry.rfind("XDG_RUNTIME_DIR=", 0) &&
          (!options.home_is_home || entry.rfind("HOME=", 0))) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    if (options.home_is_home) env.push_back("HOME=" + home.string());
    if (options.runtime_folder) {
      // The single-instance socket lives here: each test's starts only meet each other.
      fs::create_directories(home / "runtime");
      fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
      env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    }
    error_file_ = home / "stderr.txt";

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Started() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit code once the process ended, none while it runs.
  std::optional<int> exit_code() {
    if (!exit_code_ && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return exit_code_;
  }

  std::string error_output() const {
    std::ifstream in(error_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_code_;
  std::filesystem::path error_file_;
};

}  // namespace kestrin::testing
