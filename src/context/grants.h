#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "base/url_pattern.h"

namespace kestrin::context {

// One entry of a permission manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;
};

// Manifest key ("__app-acl__", "core:event", "notification", ...) to manifest.
using Manifests = std::map<std::string, PermissionManifest>;

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// Where a command call comes from: a page the shell serves from its embedded assets, or a
// remote page with its full URL.
struct CallOrigin {
  static CallOrigin local() { return CallOrigin{true, std::nullopt}; }
  static CallOrigin remote(url::Url page) { return CallOrigin{false, std::move(page)}; }

  bool is_local;
  std::optional<url::Url> page;
};

// One way a command may be called.
struct CommandGrant {
  bool local = false;                     // local pages, else pages matching `remote`
  std::optional<url::UrlPattern> remote;  // keeps the text it was made from
  std::vector<std::string> windows;       // glob patterns over the window label
  std::vector<std::string> webviews;      // glob patterns over the web view label
  std::optional<std::uint64_t> scope_id;

  bool matches(std::string_view window_label, const CallOrigin& origin) const;
};

// The resolved grants: command key ("desktop_info", "plugin:event|listen") to its grants.
struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;

  // The grant that admits the call, or none.
  const CommandGrant* resolve(std::string_view key, std::string_view window_label,
                              std::string_view webview_label, const CallOrigin& origin) const;
};

// The text a refused call is rejected with.
std::string refusal_text(std::string_view key);

// The program's own manifest: an allow and a deny permission for each of its commands.
PermissionManifest build_app_manifest();

// All 20 manifests: the program's own and the shell's facilities.
Manifests build_manifests();

// Resolves the program's two capabilities against the manifests. trusted_origins are the
// web application's origin and the maker's, "https://host" each; a pattern that does not
// parse is an error.
Result<AccessTable> build_access_table(const Manifests& manifests,
                                       std::span<const std::string> trusted_origins);

// A remote grant's pattern from its text: an absent or empty search or hash matches
// anything, and so does an absent, empty or "/" pathname.
Result<url::UrlPattern> remote_pattern(std::string_view text);

// Glob match of a window or web view label: "*" any run, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace kestrin::context
