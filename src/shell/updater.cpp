#include "shell/updater.h"

#include "base/semver.h"
#include "base/url.h"
#include "platform/process.h"
#include "shell/app.h"

namespace kestrin::shell {
namespace {

constexpr std::string_view kFeedError = "update feed: ";

Result<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return make_error(std::string(kFeedError) + "\"" + key + "\" is not a text");
  return it->get<std::string>();
}

Result<std::string> required_text(const nlohmann::json& object, const char* key,
                                  std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return make_error(std::string(kFeedError) + std::string(where) + "has no \"" + key + "\" text");
  }
  return it->get<std::string>();
}

UpdateResult<std::optional<UpdateInfo>> bad_feed(Error error) {
  return {UpdateFailure::kBadFeed, std::move(error)};
}

class HttpUpdater : public Updater {
 public:
  HttpUpdater(std::vector<std::string> endpoints, minisign::PublicKey key, UpdaterOptions options)
      : endpoints_(std::move(endpoints)), key_(key), options_(std::move(options)) {}

  UpdateResult<std::optional<UpdateInfo>> check() override {
    std::string failures;
    UpdateFailure kind = UpdateFailure::kUnreachable;
    // An address that answered says more than one that could not be reached: the first
    // such failure names the kind of all of them.
    const auto add_failure = [&](UpdateFailure failure, const std::string& text) {
      if (failures.empty() || kind == UpdateFailure::kUnreachable) kind = failure;
      append_alternative(failures, text);
    };
    for (const std::string& endpoint : endpoints_) {
      auto feed = https_get(request(endpoint, options_.max_feed_bytes, options_.feed_timeout));
      if (!feed) {
        add_failure(feed.failure(), feed.error());
        continue;
      }
      const std::string_view text(reinterpret_cast<const char*>(feed->data()), feed->size());
      auto update = parse_update_feed(text, options_.current_version, options_.platform);
      if (update) return update;
      add_failure(update.failure(), update.error());
    }
    return {kind, make_error(std::move(failures))};
  }

  UpdateResult<std::vector<std::uint8_t>> download(const UpdateInfo& update) override {
    auto signature = minisign::parse_signature_base64(update.signature);
    if (!signature) return {UpdateFailure::kBadSignature, std::move(signature).take_error()};
    auto bytes = https_get(
        request(update.download_url, options_.max_package_bytes, options_.package_timeout));
    if (!bytes) return bytes;
    if (auto verified = minisign::verify(key_, *signature, *bytes); !verified) {
      return {UpdateFailure::kBadSignature, std::move(verified).take_error()};
    }
    return bytes;
  }

  Result<void> install(const UpdateInfo& update, std::span<const std::uint8_t> bytes) override {
    // The bytes come from memory the program kept: nothing is written unless they still
    // carry a valid signature of the configured key.
    auto signature = minisign::parse_signature_base64(update.signature);
    if (!signature) return std::move(signature).take_error();
    if (auto verified = minisign::verify(key_, *signature, bytes); !verified) {
      return std::move(verified).take_error();
    }
    std::filesystem::path target = options_.install_target;
    if (target.empty()) {
      auto program = platform::executable_path();
      if (!program) return make_error("install: " + program.error());
      target = std::move(*program);
    }
    return install_package(target, bytes);
  }

 private:
  HttpsRequest request(const std::string& url, std::size_t max_bytes,
                       std::chrono::seconds timeout) const {
    HttpsRequest request;
    request.url = url;
    request.max_bytes = max_bytes;
    request.timeout = timeout;
    request.connect_timeout = options_.connect_timeout;
    request.stall_timeout = options_.stall_timeout;
    request.user_agent = "Kestrin/" + options_.current_version;
    request.ca_bundle = options_.test_ca_bundle;
    return request;
  }

  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  UpdaterOptions options_;
};

class UpdaterFeature : public Feature {
 public:
  explicit UpdaterFeature(UpdaterOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  Result<void> start(App& app) override {
    const auto& config = app.context().config;
    if (options_.current_version.empty()) options_.current_version = config.version;
    const nlohmann::ordered_json* entry = config.plugin("updater");
    app.managed().manage(std::make_unique<UpdaterFacility>(
        entry ? *entry : nlohmann::ordered_json(), std::move(options_)));
    return {};
  }

 private:
  UpdaterOptions options_;
};

}  // namespace

std::string UpdaterOptions::default_update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

UpdateResult<std::optional<UpdateInfo>> parse_update_feed(std::string_view json,
                                                          std::string_view current_version,
                                                          std::string_view platform) {
  const nlohmann::json feed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (feed.is_discarded()) return bad_feed(make_error(std::string(kFeedError) + "not valid JSON"));
  if (!feed.is_object()) {
    return bad_feed(make_error(std::string(kFeedError) + "not a JSON object"));
  }

  UpdateInfo update;
  auto version = required_text(feed, "version", "");
  if (!version) return bad_feed(std::move(version).take_error());
  auto offered = SemVer::parse(*version);
  if (!offered) {
    return bad_feed(make_error(std::string(kFeedError) + "version \"" + *version +
                               "\" is not a semantic version"));
  }
  auto running = SemVer::parse(current_version);
  if (!running) {
    return {UpdateFailure::kBadSettings,
            make_error("updater: the running version \"" + std::string(current_version) +
                       "\" is not a semantic version")};
  }
  auto notes = optional_text(feed, "notes");
  if (!notes) return bad_feed(std::move(notes).take_error());
  auto pub_date = optional_text(feed, "pub_date");
  if (!pub_date) return bad_feed(std::move(pub_date).take_error());

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) {
    return bad_feed(make_error(std::string(kFeedError) + "has no \"platforms\" object"));
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return bad_feed(
        make_error(std::string(kFeedError) + "offers no package for " + std::string(platform)));
  }
  const std::string where = "the " + std::string(platform) + " package ";
  auto package_url = required_text(*entry, "url", where);
  if (!package_url) return bad_feed(std::move(package_url).take_error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return bad_feed(std::move(signature).take_error());
  auto parsed_url = url::parse(*package_url, nullptr);
  if (!parsed_url || parsed_url->protocol() != "https:") {
    return bad_feed(make_error(std::string(kFeedError) + "the package address \"" + *package_url +
                               "\" is not an https address"));
  }

  if (!(*offered > *running)) return std::optional<UpdateInfo>();
  update.version = std::move(*version);
  update.current_version = std::string(current_version);
  update.notes = std::move(*notes);
  update.pub_date = std::move(*pub_date);
  update.download_url = parsed_url->href();
  update.signature = std::move(*signature);
  return std::optional<UpdateInfo>(std::move(update));
}

Result<void> install_package(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes) {
  return platform::replace_program_file(target, bytes);
}

UpdateResult<std::unique_ptr<Updater>> make_updater(const nlohmann::ordered_json* config,
                                                    UpdaterOptions options) {
  // Without its entry a build has no key either.
  if (!config || !config->is_object()) {
    return {UpdateFailure::kNoKey, make_error("updater: no updater configuration")};
  }
  std::vector<std::string> endpoints;
  if (auto list = config->find("endpoints"); list != config->end() && list->is_array()) {
    for (const auto& endpoint : *list) {
      if (!endpoint.is_string()) {
        return {UpdateFailure::kBadSettings, make_error("updater: an endpoint is not a text")};
      }
      auto parsed = url::parse(endpoint.get<std::string>(), nullptr);
      if (!parsed || parsed->protocol() != "https:") {
        return {UpdateFailure::kBadSettings,
                make_error("updater: the endpoint \"" + endpoint.get<std::string>() +
                           "\" is not an https address")};
      }
      endpoints.push_back(parsed->href());
    }
  }
  if (endpoints.empty()) {
    return {UpdateFailure::kBadSettings, make_error("updater: no update endpoint configured")};
  }
  auto pubkey = config->find("pubkey");
  if (pubkey == config->end() || !pubkey->is_string()) {
    return {UpdateFailure::kNoKey, make_error("updater: no public key configured")};
  }
  auto key = minisign::parse_public_key_base64(pubkey->get<std::string>());
  if (!key) return {UpdateFailure::kNoKey, make_error("updater: " + key.error())};
  return std::unique_ptr<Updater>(
      std::make_unique<HttpUpdater>(std::move(endpoints), *key, std::move(options)));
}

std::unique_ptr<Feature> updater_feature(UpdaterOptions options) {
  return std::make_unique<UpdaterFeature>(std::move(options));
}

}  // namespace kestrin::shell
