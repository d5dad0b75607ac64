// One instance per user: the hand-over message and its framing, the primary's lock and socket,
// a later start handing over from another process (also beside silent connections), a lock
// holder that takes nothing, the socket of a crashed primary, and unsafe folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/linux/instance_frame.h"
#include "platform/single_instance.h"
#include "shell/single_instance.h"

namespace kestrin {
namespace {

using platform::HandedOver;
using platform::InstanceFrameReader;
using platform::InstanceListener;
using platform::PrimaryUnreachable;

TEST(InstanceFrame, ReadsOneMessageInPiecesOfAnySize) {
  const std::string message = shell::encode_handoff({{"kestrin", "kestrin://join/AbC"}, "/"});
  const std::string framed = platform::frame_instance_message(message) + "after";
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4), framed.size()}) {
    InstanceFrameReader reader(1024);
    std::size_t at = 0;
    while (at < framed.size() && reader.state() == InstanceFrameReader::State::kReading) {
      at += reader.feed(std::string_view(framed).substr(at, piece));
    }
    ASSERT_EQ(reader.state(), InstanceFrameReader::State::kDone) << piece;
    EXPECT_EQ(at, framed.size() - 5) << "took bytes past the message's end";
    EXPECT_EQ(reader.take(), message);
  }
  InstanceFrameReader empty(1024);
  EXPECT_EQ(empty.feed(platform::frame_instance_message("")), 4u);
  EXPECT_EQ(empty.state(), InstanceFrameReader::State::kDone);
  // Refused at the header, before any of the promised bytes are kept.
  InstanceFrameReader large(1024);
  EXPECT_EQ(large.feed(platform::frame_instance_message(std::string(1025, 'x'))), 4u);
  EXPECT_EQ(large.state(), InstanceFrameReader::State::kTooLarge);
}

// A connection to the socket that sends these bytes, then nothing.
class SilentClient {
 public:
  SilentClient(const std::filesystem::path& socket_path, std::string_view bytes)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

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

  // A later start in another process: its exit code says 0 when it handed message over, 2
  // when it found the primary unreachable.
  pid_t start_later(const std::string& message) { return start_later_in(folder_, message); }
  static pid_t start_later_in(const std::filesystem::path& folder, const std::string& message) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto claimed = platform::claim_instance(folder, message);
      if (claimed && std::holds_alternative<HandedOver>(*claimed)) ::_exit(0);
      if (claimed && std::holds_alternative<PrimaryUnreachable>(*claimed)) {
        std::fprintf(stderr, "%s\n", std::get<PrimaryUnreachable>(*claimed).reason.c_str());
        ::_exit(2);
      }
      ::_exit(1);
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

TEST_F(InstanceFolder, ALaterStartHandsOverWhileOtherClientsStaySilent) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  std::mutex lock;
  std::vector<std::string> received;
  std::thread listening([&] {
    for (;;) {
      auto message = primary->next_message();
      if (!message || !*message) return;
      std::lock_guard guard(lock);
      received.push_back(std::move(**message));
    }
  });
  const auto socket_path = folder_ / "instance.sock";
  SilentClient silent(socket_path, "");
  SilentClient half_header(socket_path, std::string("\x10\0", 2));
  SilentClient half_message(socket_path, platform::frame_instance_message("whole").substr(0, 6));
  ASSERT_TRUE(silent.connected() && half_header.connected() && half_message.connected());
  // More than the primary reads at once: the oldest silent ones make way.
  std::vector<std::unique_ptr<SilentClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<SilentClient>(socket_path, ""));
    ASSERT_TRUE(crowd.back()->connected());
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exit_code(start_later("later")), 0);
  std::printf("[figures] hand-over beside 43 silent clients: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  primary->stop();
  listening.join();
  EXPECT_EQ(received, std::vector<std::string>{"later"});
}

// A process that holds the lock but takes no message is a running primary all the same: a
// later start must not become a second one.
TEST_F(InstanceFolder, ALockHolderThatTakesNothingIsReportedUnreachable) {
  struct Case {
    const char* name;
    bool listening_socket;
  } cases[] = {{"no socket", false}, {"a socket nobody reads", true}};
  std::vector<int> locks, sockets;
  std::vector<pid_t> starts;
  for (const Case& c : cases) {
    const auto folder = root_ / c.name;
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const int held = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    locks.push_back(held);
    if (c.listening_socket) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, (folder / "instance.sock").c_str(),
                   sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(fd, 4), 0);
      sockets.push_back(fd);
    }
    starts.push_back(start_later_in(folder, "later"));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(exit_code(starts[i]), 2) << cases[i].name;
  }
  for (int fd : locks) ::close(fd);
  for (int fd : sockets) ::close(fd);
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
