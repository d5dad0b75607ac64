#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

// One running instance per user: the first start holds a lock and listens on a local socket
// in a folder only its user can open; a later start hands its message to it and ends.
namespace kestrin::platform {

// The primary's end. Its lock and socket go with it.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Waits for the next later start of this user and returns its message; none once stop()
  // was called. Each connection is read on its own, so one that stalls never delays
  // another; one that sends nothing usable within a few seconds is dropped.
  virtual Result<std::optional<std::string>> next_message() = 0;
  // From any thread: next_message returns none, now and from then on.
  virtual void stop() = 0;
};

struct HandedOver {};
// Another process holds the lock, so a primary runs, but it did not take the message.
// Running anyway would put a second instance beside it.
struct PrimaryUnreachable {
  std::string reason;
};

// The folder for an identifier: $XDG_RUNTIME_DIR/<identifier>, or, without a runtime
// folder, <temporary folder>/<identifier>-<user id>.
Result<std::filesystem::path> instance_folder(std::string_view identifier);

// Becomes the primary (also over the socket of one that crashed), or hands message to the
// running primary, which has read it when this returns, or says why the primary holding the
// lock could not be reached. The folder is created for this user alone; one of another user,
// or open to others, is refused (an error: whether a primary runs is unknown).
using InstanceClaim =
    std::variant<std::unique_ptr<InstanceListener>, HandedOver, PrimaryUnreachable>;
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, std::string_view message);

// The largest message either side accepts.
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

}  // namespace kestrin::platform
