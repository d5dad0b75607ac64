// The single-instance channel: a lock file held by the primary for its whole life (the kernel
// lets go of it when the process ends, so a crashed primary never blocks a new one) and a Unix
// stream socket beside it. A message is a 4-byte little-endian length, then its bytes; the
// primary answers one byte once it has read it. The primary reads every connection on its
// own in one poll loop, each with its own deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/linux/file_descriptor.h"
#include "base/log.h"
#include "platform/linux/instance_frame.h"
#include "platform/single_instance.h"

namespace kestrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a later start waits for the answer, and the primary for a start's message.
constexpr int kReadTimeoutMs = 3000;
constexpr auto kConnectPatience = std::chrono::seconds(3);
// Connections read at the same time; past that the oldest is dropped.
constexpr std::size_t kMaxPendingConnections = 32;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr char kAck = 1;

// The folder exists, is a real folder (not a link), is ours and is closed to everyone else.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(errno_text("single instance: create " + folder.string(), errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return make_error(errno_text("single instance: inspect " + folder.string(), errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return make_error("single instance: " + folder.string() +
                      " is not a folder of this user alone");
  }
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return make_error("single instance: the socket's path is too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

// Waits at most timeout_ms for fd to be ready for events.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd watched{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

enum class Io { kOk, kTimedOut, kClosed };

Io read_exactly(int fd, char* data, std::size_t size, int timeout_ms) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return Io::kTimedOut;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Io::kClosed;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return Io::kOk;
}

Io write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, kReadTimeoutMs)) return Io::kTimedOut;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return Io::kClosed;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return Io::kOk;
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(FileDescriptor lock, FileDescriptor socket, std::filesystem::path socket_path)
      : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = FileDescriptor(pipe_fds[0]);
      wake_write_ = FileDescriptor(pipe_fds[1]);
    }
  }

  ~SocketListener() override {
    // The socket is ours while we hold the lock; a later primary makes its own.
    ::unlink(socket_path_.c_str());
  }

  Result<std::optional<std::string>> next_message() override {
    std::vector<pollfd> watched;
    while (!stopped_) {
      drop_expired();
      // Out of descriptors, the socket stays readable: leave it a while rather than spin.
      const short accepting = Clock::now() >= accept_paused_until_ ? POLLIN : 0;
      watched.assign({{socket_.get(), accepting, 0}, {wake_read_.get(), POLLIN, 0}});
      for (const Pending& pending : pending_) watched.push_back({pending.fd.get(), POLLIN, 0});
      const int ready = ::poll(watched.data(), watched.size(), wait_ms());
      if (ready < 0 && errno != EINTR)
        return make_error(errno_text("single instance: wait", errno));
      if (stopped_) break;
      if (ready <= 0) continue;
      // The connections first: accepting may drop the oldest of them.
      std::optional<std::string> message;
      for (std::size_t i = 0, at = 0; i + 2 < watched.size(); ++i) {
        if (!message && watched[i + 2].revents != 0) {
          const Step step = read_some(pending_[at]);
          if (step == Step::kMore) {
            ++at;
            continue;
          }
          if (step == Step::kDone) message = pending_[at].reader.take();
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
          continue;
        }
        ++at;
      }
      if (watched[0].revents & POLLIN) accept_all();
      if (message) return message;
    }
    return std::optional<std::string>();
  }

  void stop() override {
    stopped_ = true;
    if (wake_write_) {
      const char byte = 0;
      (void)!::write(wake_write_.get(), &byte, 1);
    }
  }

 private:
  struct Pending {
    FileDescriptor fd;
    Clock::time_point deadline;
    InstanceFrameReader reader{kMaxInstanceMessage};
  };
  enum class Step { kMore, kDone, kDrop };

  void accept_all() {
    for (;;) {
      FileDescriptor peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until_ = Clock::now() + kAcceptPause;
        }
        return;  // none left, or none for now: the pending ones go on
      }
      // Only this user's own starts may hand over; others are closed unanswered.
      if (!peer_is_this_user(peer.get())) continue;
      if (pending_.size() >= kMaxPendingConnections) pending_.pop_front();
      Pending& pending = pending_.emplace_back();
      pending.fd = std::move(peer);
      pending.deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    }
  }

  // Reads what the connection has now; answers it once its message is complete.
  static Step read_some(Pending& pending) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(pending.fd.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kMore;
      if (got <= 0) return Step::kDrop;
      ignore_failure(pending.reader.feed({buffer, static_cast<std::size_t>(got)}));
      switch (pending.reader.state()) {
        case InstanceFrameReader::State::kReading:
          continue;
        case InstanceFrameReader::State::kTooLarge:
          return Step::kDrop;
        case InstanceFrameReader::State::kDone:
          // One byte into an empty socket buffer: it never has to wait.
          (void)::send(pending.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          return Step::kDone;
      }
    }
  }

  void drop_expired() {
    const auto now = Clock::now();
    std::erase_if(pending_, [now](const Pending& pending) { return pending.deadline <= now; });
  }

  // Until the nearest deadline; without a wake pipe stop() is seen within 200 ms.
  int wait_ms() const {
    int wait = wake_read_ ? -1 : 200;
    if (Clock::now() < accept_paused_until_) wait = static_cast<int>(kAcceptPause.count());
    const auto now = Clock::now();
    for (const Pending& pending : pending_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(pending.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, kReadTimeoutMs));
      if (wait < 0 || ms < wait) wait = ms;
    }
    return wait;
  }

  FileDescriptor lock_;
  FileDescriptor socket_;
  std::filesystem::path socket_path_;
  FileDescriptor wake_read_, wake_write_;
  std::atomic<bool> stopped_{false};
  // The listening thread's alone.
  std::deque<Pending> pending_;
  Clock::time_point accept_paused_until_{};
};

enum class Handed { kYes, kNobodyListens };

// Sends message to the primary and waits for its answer. An error says why it did not take it.
Result<Handed> hand_over(const sockaddr_un& address, std::string_view message) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return make_error(errno_text("single instance: socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Handed::kNobodyListens;
    return make_error(errno_text("single instance: connect", errno));
  }
  if (!peer_is_this_user(fd.get())) {
    return make_error("single instance: the running instance belongs to another user");
  }
  const std::string bytes = frame_instance_message(message);
  char answer = 0;
  Io io = write_all(fd.get(), bytes.data(), bytes.size());
  if (io == Io::kOk) io = read_exactly(fd.get(), &answer, 1, kReadTimeoutMs);
  // Closed unanswered: it stopped listening, as it does while it ends.
  if (io == Io::kClosed) return Handed::kNobodyListens;
  if (io == Io::kTimedOut) {
    return make_error("single instance: the running instance did not answer within " +
                      std::to_string(kReadTimeoutMs / 1000) + " s");
  }
  if (answer != kAck) {
    return make_error("single instance: the running instance did not take the arguments");
  }
  return Handed::kYes;
}

}  // namespace

Result<std::filesystem::path> instance_folder(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return make_error("single instance: the identifier is not a file name");
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime) / identifier;
  }
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) temporary = "/tmp";
  return temporary / (std::string(identifier) + "-" + std::to_string(::geteuid()));
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& folder,
                                     std::string_view message) {
  if (message.size() > kMaxInstanceMessage) {
    return make_error("single instance: the arguments are too long");
  }
  if (auto ready = ensure_private_folder(folder); !ready) return std::move(ready).take_error();
  const std::filesystem::path socket_path = folder / "instance.sock";
  auto address = socket_address(socket_path);
  if (!address) return std::move(address).take_error();
  const std::filesystem::path lock_path = folder / "instance.lock";

  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return make_error(errno_text("single instance: open " + lock_path.string(), errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The primary now: whatever socket is left belongs to one that ended.
      ::unlink(socket_path.c_str());
      FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!listener) return make_error(errno_text("single instance: socket", errno));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
          0) {
        return make_error(errno_text("single instance: bind " + socket_path.string(), errno));
      }
      if (::listen(listener.get(), 16) != 0) {
        return make_error(errno_text("single instance: listen", errno));
      }
      return InstanceClaim(std::unique_ptr<InstanceListener>(
          new SocketListener(std::move(lock), std::move(listener), socket_path)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return make_error(errno_text("single instance: lock " + lock_path.string(), errno));
    }
    // A primary holds the lock: from here on this start never becomes one.
    auto handed = hand_over(*address, message);
    if (!handed) return InstanceClaim(PrimaryUnreachable{handed.error()});
    if (*handed == Handed::kYes) return InstanceClaim(HandedOver{});
    // The primary holds the lock but is not listening yet (or is ending): try again.
    if (std::chrono::steady_clock::now() >= deadline) {
      return InstanceClaim(PrimaryUnreachable{"single instance: the running instance (it holds " +
                                              lock_path.string() + ") does not answer on " +
                                              socket_path.string()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestrin::platform
