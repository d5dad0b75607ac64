// Keys and signatures made by the minisign tool itself, checked by the updater's verifier in
// the form the updater configuration carries them: the Base64 text of the files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "shell/updater_minisign.h"

extern char** environ;

namespace kestrin::shell::minisign {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_minisign() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / "minisign";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class MinisignCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = find_minisign();
    if (!found) GTEST_SKIP() << "minisign is not installed (scripts/install-deps installs it)";
    tool_ = *found;
    folder_ = fs::temp_directory_path() / ("kestrin-minisign-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Runs the tool with these arguments, no shell in between; its output goes to a log so that
  // a failure can show it.
  void run(std::vector<std::string> args) {
    args.insert(args.begin(), tool_.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const fs::path log = folder_ / "tool.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "spawn minisign: " << std::strerror(spawned);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "minisign " << args[1] << " failed:\n"
        << read_text(log);
  }

  // A key pair without a password; the public key as the configuration holds it.
  std::string generate_key(const std::string& name) {
    const fs::path pub = folder_ / (name + ".pub");
    const fs::path sec = folder_ / (name + ".key");
    run({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    return encode_base64(bytes_of(read_text(pub)));
  }

  // The signature file's text.
  std::string sign(const std::string& key_name, const fs::path& file, const std::string& comment,
                   bool legacy) {
    const fs::path signature = folder_ / (file.filename().string() + (legacy ? ".l" : ".h"));
    std::vector<std::string> args = {"-S",
                                     "-s",
                                     (folder_ / (key_name + ".key")).string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     signature.string(),
                                     "-t",
                                     comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run(args);
    return read_text(signature);
  }

  fs::path tool_;
  fs::path folder_;
};

Result<Signature> checked(const std::string& public_key_base64, const std::string& signature_file,
                          const std::string& data) {
  auto key = parse_public_key_base64(public_key_base64);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature_base64(encode_base64(bytes_of(signature_file)));
  if (!signature) return std::move(signature).take_error();
  if (auto verified = verify(*key, *signature, bytes_of(data)); !verified) {
    return std::move(verified).take_error();
  }
  return signature;
}

// A package with every byte value, larger than one read buffer.
std::string package_bytes() {
  std::string data;
  for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xff);
  return data;
}

TEST_F(MinisignCliTest, VerifiesTheToolsPrehashedSignatureAndRefusesItsLegacyOne) {
  const std::string public_key = generate_key("release");
  const std::string package = package_bytes();
  const fs::path file = folder_ / "kestrin.AppImage";
  write_text(file, package);
  const std::string comment = "timestamp:1700000000\tfile:kestrin.AppImage\tv0.5.0";

  auto signature = checked(public_key, sign("release", file, comment, false), package);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, comment);

  auto legacy = checked(public_key, sign("release", file, comment, true), package);
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("legacy form"), std::string::npos) << legacy.error();
}

TEST_F(MinisignCliTest, RefusesWhatTheToolsKeyDidNotSign) {
  const std::string public_key = generate_key("release");
  (void)generate_key("other");
  const std::string package = package_bytes();
  const fs::path file = folder_ / "kestrin.AppImage";
  write_text(file, package);

  const std::string good = sign("release", file, "timestamp:1700000000", false);
  std::string tampered_comment = good;
  const std::size_t at = tampered_comment.find("timestamp:1700000000");
  ASSERT_NE(at, std::string::npos);
  tampered_comment.replace(at, 20, "timestamp:1800000000");
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;
  } cases[] = {
      {"one byte changed", good, flipped, "does not match its signature"},
      {"one byte more", good, package + "x", "does not match its signature"},
      {"tampered trusted comment", tampered_comment, package, "trusted comment does not match"},
      {"another key", sign("other", file, "timestamp:1700000000", false), package,
       "made with another key"},
  };
  for (const Case& c : cases) {
    auto result = checked(public_key, c.signature, c.data);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace kestrin::shell::minisign
