#include "shell/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fatal.h"
#include "platform/web_process_folders.h"

namespace kestrin::shell {
namespace {

namespace fs = std::filesystem;

class ProcessControlTest : public testing::Test {
 protected:
  void SetUp() override {
    // The death tests start a fresh copy of this program instead of forking a threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // That copy runs the test again from the start; it finds the parent's folder here.
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder_ = inherited;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kestrin-process-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    setenv(kFolderVariable, folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kFolderVariable);
    fs::remove_all(folder_);
  }

  static constexpr const char* kFolderVariable = "KESTRIN_PROCESS_TEST_FOLDER";

  static std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  fs::path folder_;
};

TEST_F(ProcessControlTest, ExitRunsHooksInOrderOnceThenEndsWithTheCode) {
  auto ends = [] {
    ProcessControl control("/bin/true", {"true"});
    control.add_exit_hook([] { std::fputs("first hook\n", stderr); });
    control.add_exit_hook([&] {
      std::fputs("second hook\n", stderr);
      control.exit(9);  // a hook asking to exit does not wait for itself
    });
    control.add_exit_hook([] { std::fputs("third hook\n", stderr); });
    control.exit(7);
  };
  EXPECT_EXIT(ends(), testing::ExitedWithCode(9), "^first hook\nsecond hook\n$");

  auto failing_hook = [] {
    ProcessControl control("/bin/true", {"true"});
    control.add_exit_hook([] { fatal("hook broke"); });
    control.add_exit_hook([] { std::fputs("still ran\n", stderr); });
    control.exit(3);
  };
  EXPECT_EXIT(failing_hook(), testing::ExitedWithCode(3), "hook broke(.|\n)*still ran");
}

TEST_F(ProcessControlTest, RestartStartsTheProgramWithItsArgumentsAfterTheHooks) {
  // As the new start, a shell prints the arguments it got.
  auto restarts = [] {
    ProcessControl control(
        "/bin/sh", {"sh", "-c", "printf 'started: [%s] [%s]\\n' \"$1\" \"$2\" >&2; exit 5", "sh",
                    "two words", "$HOME;`x`"});
    control.add_exit_hook([] { std::fputs("hook\n", stderr); });
    control.restart();
  };
  EXPECT_EXIT(restarts(), testing::ExitedWithCode(5),
              "^hook\nstarted: \\[two words\\] \\[\\$HOME;`x`\\]\n$");
}

TEST_F(ProcessControlTest, RestartHandsOnTheSignalsAsStartedAndNoStrayDescriptors) {
  const fs::path before = folder_ / "before";
  const fs::path after = folder_ / "after";
  auto signal_lines = [] {
    std::ifstream status("/proc/self/status");
    std::string line, lines;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) lines += line + "\n";
    }
    return lines;
  };
  auto restarts = [&] {
    std::ofstream(before) << signal_lines();
    // What toolkits do once the program runs: ignore a signal, block another, and leave a
    // descriptor open across exec.
    ::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int stray = ::open("/dev/null", O_RDONLY);
    ProcessControl control("/bin/sh", {"sh", "-c",
                                       "[ -e /proc/self/fd/\"$2\" ] && echo leaked > \"$1\";"
                                       "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >> \"$1\"",
                                       "sh", after.string(), std::to_string(stray)});
    control.restart();
  };
  EXPECT_EXIT(restarts(), testing::ExitedWithCode(0), "");
  const std::string before_lines = read_all(before);
  EXPECT_NE(before_lines, "");
  EXPECT_EQ(read_all(after), before_lines);
}

TEST_F(ProcessControlTest, RestartGivesTheNewStartTheSessionsFolders) {
  const fs::path seen = folder_ / "seen";
  auto restarts = [&] {
    setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    unsetenv("MESA_SHADER_CACHE_DIR");
    unsetenv("MESA_GLSL_CACHE_DIR");
    // What the program does first thing; the new start must not begin from its result.
    platform::confine_web_process_folders("com.kestrin.desktop");
    ProcessControl control("/bin/sh", {"sh", "-c",
                                       "printf '%s|%s' \"$XDG_CACHE_HOME\" "
                                       "\"${MESA_SHADER_CACHE_DIR-unset}\" > \"$1\"",
                                       "sh", seen.string()});
    control.restart();
  };
  EXPECT_EXIT(restarts(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(seen), (folder_ / "cache").string() + "|unset");
}

TEST_F(ProcessControlTest, RestartThatCannotStartEndsWithTheFatalCode) {
  auto restarts = [] {
    ProcessControl control("/nonexistent/kestrin", {"kestrin", "--minimized"});
    control.add_exit_hook([] { std::fputs("hook\n", stderr); });
    control.restart();
  };
  EXPECT_EXIT(
      restarts(), testing::ExitedWithCode(kFatalExitCode),
      "hook\nrestart: start /nonexistent/kestrin: No such file or directory \\(0x00000002\\)");
}

TEST(ProcessControlForThisProcessTest, KeepsTheProgramFileAndTheOriginalArguments) {
  char program[] = "kestrin";
  char flag[] = "--minimized";
  char spaced[] = "a b";
  char* argv[] = {program, flag, spaced, nullptr};
  auto control = ProcessControl::for_this_process(3, argv);
  ASSERT_TRUE(control.ok()) << control.error();
  EXPECT_EQ(control->executable(), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(control->arguments(), (std::vector<std::string>{"kestrin", "--minimized", "a b"}));
}

}  // namespace
}  // namespace kestrin::shell
