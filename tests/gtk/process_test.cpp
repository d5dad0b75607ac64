#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

extern "C" char** environ;

struct Outcome {
  int exit_code = -1;
  std::string error_output;
};

// Runs the probe program (a small shell application) to its end.
Outcome run_probe(std::vector<std::string> args) {
  Outcome outcome;
  char error_file[] = "/tmp/kestrin-probe-stderr-XXXXXX";
  const int error_fd = mkstemp(error_file);
  if (error_fd < 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  args.insert(args.begin(), KESTRIN_GTK_PROBE);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(error_fd);
  std::ifstream stream(error_file);
  std::stringstream text;
  text << stream.rdbuf();
  outcome.error_output = text.str();
  std::remove(error_file);
  return outcome;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  }
};

TEST_F(ProcessTest, ExitEndsTheProcessWithItsCode) {
  EXPECT_EQ(run_probe({"--exit-code", "7"}).exit_code, 7);
  EXPECT_EQ(run_probe({"--exit-code", "0"}).exit_code, 0);
}

TEST_F(ProcessTest, FailedSetupIsFatal) {
  const Outcome outcome = run_probe({"--setup-fails"});
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.error_output.find(
                "Failed to setup app: error encountered during setup hook: probe refused"),
            std::string::npos)
      << outcome.error_output;
}

TEST_F(ProcessTest, RestartStartsTheProgramAgainWithItsArguments) {
  unsetenv("KESTRIN_PROBE_RESTARTED");
  // The second start checks that it got the same arguments, then exits with 9.
  const Outcome outcome = run_probe({"--restart", "second argument", "--minimized"});
  EXPECT_EQ(outcome.exit_code, 9) << outcome.error_output;
}

}  // namespace
