#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/image.h"
#include "base/semver.h"
#include "context/assets.h"
#include "context/grants.h"

namespace kestrin::context {

// Facility name to its configuration, in the order built.
using PluginConfigMap = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

struct ContextConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dir;  // where the build takes the embedded pages from
  std::vector<std::string> installer_icons;
  bool global_page_api = true;                   // the page API object goes into every page
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
  PluginConfigMap plugins;

  // The configuration of one facility, or none.
  const nlohmann::ordered_json* plugin(std::string_view name) const;
};

struct AppInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

enum class PagePattern { Plain };

// Who the program is and how it is configured; built once at start, read-only after.
struct AppContext {
  ContextConfig config;
  AssetStore assets;
  std::optional<RgbaImage> default_window_icon;
  AppInfo package_info;
  PagePattern page_pattern = PagePattern::Plain;
  Manifests manifests;
  AccessTable access;
  std::vector<std::string> page_api_scripts;
};

// What the build fixes that the context carries: the hosts behind the trusted origins and
// the updater's public key.
struct BuildSettings {
  std::string app_host;
  std::string site_domain;
  std::string updater_pubkey;

  static BuildSettings from_build();
  std::vector<std::string> trusted_origins() const;
};

// Builds the context around the asset store. Its only failures are faults of the program's
// constants, which are fatal errors.
AppContext build_app_context(AssetStore assets, const BuildSettings& build);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. None when
// that thread stopped with a fatal error; a thread that cannot start is itself fatal.
std::optional<AppContext> build_context_on_thread(AssetStore assets, const BuildSettings& build);

}  // namespace kestrin::context
