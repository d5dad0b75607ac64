// Installing a package: an atomic replace of the program's file, only with a valid signature.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/updater.h"
#include "updater_test_support.h"

namespace kestrin::shell {
namespace {

using namespace kestrin::testing;

const std::string kPackage = "#!/bin/sh\necho the new build\n";

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(target_, "the running build");
    fs::permissions(target_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::unique_ptr<Updater> updater_for(const MinisignKey& key) {
    nlohmann::ordered_json config = {{"endpoints", {"https://updates.invalid/latest.json"}},
                                     {"pubkey", key.pubkey_base64()}};
    UpdaterOptions options;
    options.current_version = "0.4.1";
    options.install_target = target_;
    auto updater = make_updater(&config, options);
    EXPECT_TRUE(updater.ok()) << updater.error();
    return updater ? std::move(*updater) : nullptr;
  }

  fs::path folder_ = make_temp_folder("kestrin-install");
  fs::path target_ = folder_ / "kestrin";
};

TEST_F(Install, ReplacesTheProgramKeepingItsPermissions) {
  ASSERT_TRUE(install_package(target_, bytes_of(kPackage)).ok());
  EXPECT_EQ(read_text(target_), kPackage);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"kestrin"});  // no leftovers
}

TEST_F(Install, RemovesWhatAKilledInstallLeftButNotALiveOne) {
  write_text(folder_ / ".kestrin.update-a1B2c3", "half a build");  // killed mid-write
  // Names that only look alike, and another program's leftover, are not ours to remove.
  write_text(folder_ / ".kestrin.update-a1B2c3d", "");
  write_text(folder_ / ".other.update-a1B2c3", "");
  write_text(folder_ / "kestrin.update-a1B2c3", "");
  fs::create_directory(folder_ / ".kestrin.update-folder");
  // An install still writing holds a lock on its file.
  write_text(folder_ / ".kestrin.update-LiVe00", "being written");
  const int live = ::open((folder_ / ".kestrin.update-LiVe00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(install_package(target_, bytes_of(kPackage)).ok());
  ::close(live);
  auto names = folder_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".kestrin.update-LiVe00", ".kestrin.update-a1B2c3d",
                                             ".kestrin.update-folder", ".other.update-a1B2c3",
                                             "kestrin", "kestrin.update-a1B2c3"}));
  EXPECT_EQ(read_text(target_), kPackage);
}

TEST_F(Install, OnlyASignedPackageIsWritten) {
  const MinisignKey key;
  const MinisignKey other;
  auto updater = updater_for(key);
  ASSERT_TRUE(updater);
  UpdateInfo update;
  update.version = "0.5.0";

  update.signature = other.sign_base64(kPackage);
  EXPECT_FALSE(updater->install(update, bytes_of(kPackage)).ok());
  update.signature = key.sign_base64(kPackage);
  EXPECT_FALSE(updater->install(update, bytes_of(kPackage + "tampered")).ok());
  EXPECT_EQ(read_text(target_), "the running build");

  ASSERT_TRUE(updater->install(update, bytes_of(kPackage)).ok());
  EXPECT_EQ(read_text(target_), kPackage);
}

TEST_F(Install, UnwritableFolderFailsAndKeepsTheRunningBuild) {
  EXPECT_FALSE(install_package(folder_ / "missing", bytes_of(kPackage)).ok());
  EXPECT_FALSE(install_package(folder_, bytes_of(kPackage)).ok());  // not a regular file

  // Root may write anywhere: the attempt runs as another user then.
  fs::permissions(folder_, fs::perms(0755));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    if (::geteuid() != 0) ::chmod(folder_.c_str(), 0555);
    auto result = install_package(target_, bytes_of(kPackage));
    const std::string text = result ? "" : result.error();
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(result ? 1 : 0);
  }
  ::close(pipe_ends[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the install was not refused";
  EXPECT_EQ(error,
            "install: write beside " + target_.string() + ": Permission denied (0x0000000D)");
  EXPECT_EQ(read_text(target_), "the running build");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"kestrin"});
}

}  // namespace
}  // namespace kestrin::shell
