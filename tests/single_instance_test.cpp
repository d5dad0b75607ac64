// One instance per user: the hand-over message, the primary's lock and socket, a later start
// handing over from another process, the socket of a crashed primary, and unsafe folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "platform/single_instance.h"
#include "shell/single_instance.h"

namespace kestrin {
namespace {

using platform::HandedOver;
using platform::InstanceListener;

TEST(Handoff, RoundTripsArgumentsAndFolder) {
  const shell::Handoff cases[] = {
      {{"/usr/bin/kestrin", "kestrin://join/AbC123"}, "/home/someone"},
      {{"/usr/bin/kestrin"}, ""},
      {{}, "/"},
      {{"", std::string("a\0b", 3), "ü \n\""}, "/tmp/x y"},
  };
  for (const auto& handoff : cases) {
    auto decoded = shell::decode_handoff(shell::encode_handoff(handoff));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, handoff);
  }
}

TEST(Handoff, RefusesBytesThatAreNotOneMessage) {
  const std::string whole = shell::encode_handoff({{"/usr/bin/kestrin", "--minimized"}, "/home"});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(shell::decode_handoff(whole.substr(0, size))) << size;
  }
  EXPECT_FALSE(shell::decode_handoff(whole + "x"));
  // A count far beyond what the bytes can hold.
  EXPECT_FALSE(shell::decode_handoff(std::string("\xff\xff\xff\x7f", 4)));
}

class InstanceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kestrin-instance-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    folder_ = root_ / "com.kestrin.desktop";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::unique_ptr<InstanceListener> claim_primary() {
    auto claimed = platform::claim_instance(folder_, "first");
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    if (!claimed) return nullptr;
    auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*claimed);
    EXPECT_TRUE(listener) << "handed over instead of becoming the primary";
    return listener ? std::move(*listener) : nullptr;
  }

  // A later start in another process: its exit code says 0 when it handed message over.
  pid_t start_later(const std::string& message) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto claimed = platform::claim_instance(folder_, message);
      ::_exit(claimed && std::holds_alternative<HandedOver>(*claimed) ? 0 : 1);
    }
    return child;
  }

  static int exit_code(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path root_;
  std::filesystem::path folder_;
};

TEST_F(InstanceFolder, ALaterStartHandsItsMessageToThePrimary) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string message = shell::encode_handoff({{"kestrin", "kestrin://join/AbC123"}, "/"});
  const pid_t later = start_later(message);
  auto received = primary->next_message();
  ASSERT_TRUE(received) << received.error();
  ASSERT_TRUE(*received);
  EXPECT_EQ(**received, message);
  EXPECT_EQ(exit_code(later), 0);
}

TEST_F(InstanceFolder, TheSocketOfACrashedPrimaryIsTakenOver) {
  const pid_t crashed = ::fork();
  if (crashed == 0) {
    auto claimed = platform::claim_instance(folder_, "");
    // Ends without closing anything, as a crash would.
    ::_exit(claimed && std::holds_alternative<std::unique_ptr<InstanceListener>>(*claimed) ? 0 : 1);
  }
  ASSERT_EQ(exit_code(crashed), 0);
  ASSERT_TRUE(std::filesystem::exists(folder_ / "instance.sock"));

  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  const pid_t later = start_later("hello");
  auto received = primary->next_message();
  ASSERT_TRUE(received && *received);
  EXPECT_EQ(**received, "hello");
  EXPECT_EQ(exit_code(later), 0);
}

TEST_F(InstanceFolder, StopEndsTheWait) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    primary->stop();
  });
  auto received = primary->next_message();
  stopper.join();
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received);
}

TEST_F(InstanceFolder, RefusesAFolderOthersCanOpenOrALink) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_FALSE(platform::claim_instance(folder_, "x"));

  std::filesystem::remove(folder_);
  std::filesystem::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(root_ / "elsewhere", folder_);
  EXPECT_FALSE(platform::claim_instance(folder_, "x"));
}

TEST(InstanceFolderName, UsesTheRuntimeFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(*platform::instance_folder("com.kestrin.desktop"),
            "/run/user/1000/com.kestrin.desktop");
  unsetenv("XDG_RUNTIME_DIR");
  auto fallback = platform::instance_folder("com.kestrin.desktop");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->filename(), "com.kestrin.desktop-" + std::to_string(::geteuid()));
  EXPECT_FALSE(platform::instance_folder("../x"));
  if (saved) setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
}

}  // namespace
}  // namespace kestrin
