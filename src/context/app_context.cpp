/*
 * Assembles the application context from the identity constants, the build settings and the asset
 * store. build_app_context fills in the configuration, then the assets, icon and package details,
 * and last the permission manifests and the access table made from them. build_context_on_thread
 * does the same work on a thread with a larger stack and passes the result back through a shared
 * slot. A version that does not parse or an access table that cannot be built ends in fatal.
 */
#include "context/app_context.h"

#include <memory>

#include "base/fatal.h"
#include "base/thread.h"
#include "build_config.h"
#include "context/identity.h"
#include "context/window_icon.h"

namespace kestrin::context {
namespace {

constexpr std::size_t kContextThreadStack = 8u << 20;  // 8 MiB

PluginConfigMap plugin_config(const BuildSettings& build) {
  PluginConfigMap plugins;
  nlohmann::ordered_json schemes = nlohmann::ordered_json::array({identity::kDeepLinkScheme});
  // nlohmann reads a braced list whose elements are all pairs starting with a string as an object,
  // so this is {"schemes": [...]} and not a nested array.
  nlohmann::ordered_json desktop = {{"schemes", std::move(schemes)}};
  plugins.emplace_back("deep-link", nlohmann::ordered_json{{"desktop", std::move(desktop)}});

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] =
      nlohmann::ordered_json::array({"https://" + build.site_domain + "/download/latest.json"});
  updater["pubkey"] = build.updater_pubkey;
  updater["windows"] = {{"installMode", "passive"}};
  plugins.emplace_back("updater", std::move(updater));
  return plugins;
}

// The shared slot the entry waits on; whichever side lets go last frees it.
struct ContextThreadStart {
  AssetStore assets;
  BuildSettings build;
  // Holds no context until the thread has stored one; the waiting caller keeps the other
  // reference.
  std::shared_ptr<std::optional<AppContext>> result;
};

AppContext run_context_builder(AssetStore assets, const BuildSettings& build) {
  return build_app_context(std::move(assets), build);
}

void context_thread_main(ContextThreadStart start) {
  *start.result = run_context_builder(std::move(start.assets), start.build);
}

}  // namespace

// Searches in build order and returns the first match. The pointer aims into plugins and is valid
// only while that vector is left unchanged.
const nlohmann::ordered_json* ContextConfig::plugin(std::string_view name) const {
  for (const auto& [facility, value] : plugins) {
    if (facility == name) return &value;
  }
  return nullptr;
}

BuildSettings BuildSettings::from_build() {
  return BuildSettings{build::app_host, build::site_domain, build::updater_pubkey};
}

std::vector<std::string> BuildSettings::trusted_origins() const {
  return {"https://" + app_host, "https://" + site_domain};
}

AppContext build_app_context(AssetStore assets, const BuildSettings& build) {
  AppContext context;
  ContextConfig& config = context.config;
  config.product_name = identity::kProductName;
  config.version = identity::kVersion;
  config.identifier = identity::kIdentifier;
  config.frontend_dir = identity::kFrontendDir;
  for (std::string_view icon : identity::kInstallerIcons) config.installer_icons.emplace_back(icon);
  config.plugins = plugin_config(build);

  context.assets = std::move(assets);
  // Without its icon the context is still built; the tray refuses to start then.
  if (auto icon = load_default_window_icon()) context.default_window_icon = std::move(*icon);

  auto version = SemVer::parse(identity::kVersion);
  if (!version) fatal("package version: " + version.error());
  context.package_info = AppInfo{std::string(identity::kProductName), std::move(*version), "",
                                 std::string(identity::kDescription),
                                 std::string(identity::kPackageName)};

  context.manifests = build_manifests();
  // Capabilities name their permissions by text, and the names are looked up in the manifests just
  // built, so those come first. A name they lack surfaces here as an error.
  auto access = build_access_table(context.manifests, build.trusted_origins());
  if (!access) fatal("access table: " + access.error());
  context.access = std::move(*access);
  return context;
}

std::optional<AppContext> build_context_on_thread(AssetStore assets, const BuildSettings& build) {
  auto result = std::make_shared<std::optional<AppContext>>();
  // The thread gets the moved assets and its own copy of build, so its arguments do not refer to
  // the caller's variables.
  ContextThreadStart start{std::move(assets), build, result};
  auto thread = Thread::start({"context-builder", kContextThreadStack},
                              [start = std::move(start)]() mutable {
                                context_thread_main(std::move(start));
                              });
  if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
  // The slot may be read only after the join. If the thread ended without storing a context it is
  // still empty, and the caller gets none.
  thread->join();
  return std::move(*result);
}

}  // namespace kestrin::context
