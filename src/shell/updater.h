#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/update_info.h"
#include "shell/updater_minisign.h"

namespace kestrin::shell {

class Feature;

// Why the updater could not check or fetch an update, in the terms the user is told.
enum class UpdateFailure {
  kUnreachable,   // no connection, a refused certificate, an error status (503), a time-out
  kTooLarge,      // the server sent more than the program accepts
  kBadFeed,       // the feed arrived but cannot be used
  kBadSignature,  // the package's signature is malformed, of another key or does not match
  kNoKey,         // this build carries no usable update key
  kBadSettings,   // this build's update addresses or version cannot be used
};

// A Result whose failure also says what kind of failure it is. The kind is named where the
// failure arises; the text is the one the log gets.
template <class T>
class [[nodiscard]] UpdateResult : public Result<T> {
 public:
  UpdateResult(T value) : Result<T>(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  UpdateResult(UpdateFailure kind, Error error) : Result<T>(std::move(error)), failure_(kind) {}

  // Meaningful only for a failure.
  UpdateFailure failure() const { return failure_; }

 private:
  UpdateFailure failure_ = UpdateFailure::kUnreachable;
};

// How the updater reaches the network and where it installs. The shipped program uses the
// defaults: the system's trust store and the program's own file.
struct UpdaterOptions {
  std::string current_version;  // the running version, compared with the feed's
  // The key of this build's package in the feed's "platforms".
  std::string platform = default_update_platform();
  // The file that an update replaces; empty: the running program's file.
  std::filesystem::path install_target;

  std::size_t max_feed_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds feed_timeout{60};
  std::chrono::seconds package_timeout{30 * 60};
  // A transfer slower than 1 KiB/s for this long is given up.
  std::chrono::seconds stall_timeout{60};

  // Tests only: trust exactly the certificate authorities of this PEM file instead of the
  // system's. Peer and host verification stay on either way.
  std::optional<std::filesystem::path> test_ca_bundle;

  static std::string default_update_platform();
};

// One HTTPS GET into memory, with certificate and host checks, a size cap and time-outs.
struct HttpsRequest {
  std::string url;
  std::size_t max_bytes = 0;
  std::chrono::seconds timeout{60};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  std::string user_agent;
  std::optional<std::filesystem::path> ca_bundle;  // none: the system's trust store
};
// A transfer that fails is kUnreachable, a body over the cap kTooLarge.
UpdateResult<std::vector<std::uint8_t>> https_get(const HttpsRequest& request);

// The update feed: JSON with "version", "notes", "pub_date" and "platforms", where the
// platform's entry holds the package's "url" (https only) and "signature". None when the
// offered version is not newer than current_version (semantic-version order).
UpdateResult<std::optional<UpdateInfo>> parse_update_feed(std::string_view json,
                                                          std::string_view current_version,
                                                          std::string_view platform);

// Replaces target with the package in one step: the bytes go to a new file beside it with the
// target's permissions, reach the disk, and are renamed over it. On failure the target is left
// as it was.
Result<void> install_package(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes);

// Checks, downloads and installs the updates of one configuration.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when the feed offers nothing newer. Each feed address is tried in turn.
  virtual UpdateResult<std::optional<UpdateInfo>> check() = 0;
  // The package, only once its signature was verified against the configured key.
  virtual UpdateResult<std::vector<std::uint8_t>> download(const UpdateInfo& update) = 0;
  // Verifies the package once more, then replaces the installed program with it. The restart
  // is the caller's.
  virtual Result<void> install(const UpdateInfo& update, std::span<const std::uint8_t> bytes) = 0;
};

// Builds an updater from the facility's "updater" configuration entry: "endpoints" (https
// addresses of the feed) and "pubkey" (Base64 of a minisign public-key file). "windows" and
// its install mode concern another platform. A missing entry or an unusable key is kNoKey.
UpdateResult<std::unique_ptr<Updater>> make_updater(const nlohmann::ordered_json* config,
                                                    UpdaterOptions options);

// The updater facility as the program finds it in the managed state.
class UpdaterFacility {
 public:
  UpdaterFacility(nlohmann::ordered_json config, UpdaterOptions options)
      : config_(std::move(config)), options_(std::move(options)) {}
  virtual ~UpdaterFacility() = default;

  virtual UpdateResult<std::unique_ptr<Updater>> build() const {
    return make_updater(config_.is_null() ? nullptr : &config_, options_);
  }

 private:
  nlohmann::ordered_json config_;
  UpdaterOptions options_;
};

// Registers the UpdaterFacility built from the context's "updater" entry and version; options
// other than those keep their values.
std::unique_ptr<Feature> updater_feature(UpdaterOptions options = {});

}  // namespace kestrin::shell
