/*
 * Decides which window may call which command, and from which page. Fixed command lists become
 * permission manifests, the capabilities pick permissions out of those manifests by name, and
 * build_access_table flattens the result into maps from command key to grants. At call time
 * AccessTable::resolve consults the denials, then the allowances, and each grant tests the window
 * label and the call's origin. A command that no capability allows has no grant and is therefore
 * refused.
 */
#include "context/grants.h"

#include <algorithm>
#include <array>

namespace kestrin::context {
namespace {

// The program's own commands, in name order.
constexpr std::array<std::string_view, 18> kOwnCommands = {
    "capture_key",    "capture_sources", "capture_start", "capture_stop",  "capture_thumbs",
    "desktop_info",   "desktop_set",     "notify",        "set_fullscreen", "set_in_call",
    "set_keys",       "set_ptt",         "toast_click",   "toast_close",    "toast_hover",
    "toast_list",     "toast_push",      "trim_memory",
};

// Page commands of the shell's facilities. Facilities missing here offer pages no command.
struct FacilityCommands {
  // Has to equal an entry of kShellManifestKeys, since build_manifests walks those keys and picks
  // up a facility only on a match.
  std::string_view manifest_key;
  std::string_view plugin_name;  // the "x" of "plugin:x|command"
  std::vector<std::string_view> commands;
};

const std::vector<FacilityCommands>& facility_commands() {
  static const std::vector<FacilityCommands> facilities = {
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}},
      {"notification",
       "notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
  };
  return facilities;
}

constexpr std::array<std::string_view, 19> kShellManifestKeys = {
    "autostart",   "core",          "core:app",       "core:event",    "core:image",
    "core:menu",   "core:path",     "core:resources", "core:tray",     "core:webview",
    "core:window", "deep-link",     "dialog",         "global-shortcut", "notification",
    "opener",      "process",       "updater",        "window-state",
};

// Permission names use dashes where commands use underscores: "capture_key" is allowed by
// "allow-capture-key". The command key itself keeps its underscore.
std::string dashed(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// A facility manifest: an allow and a deny permission per command, the allows as its
// default set. Its permissions name the full command keys.
PermissionManifest facility_manifest(const FacilityCommands& facility) {
  PermissionManifest manifest;
  PermissionSet defaults{"default", {}};
  for (std::string_view command : facility.commands) {
    // For the command "emit_to" of "core:event" the key is "plugin:event|emit_to", and the
    // permissions are "allow-emit-to" and "deny-emit-to". The key uses the plugin name, not the
    // manifest key.
    const std::string key =
        "plugin:" + std::string(facility.plugin_name) + "|" + std::string(command);
    Permission allow{"allow-" + dashed(command), {key}, {}, std::nullopt};
    Permission deny{"deny-" + dashed(command), {}, {key}, std::nullopt};
    // The name is copied before the emplace below moves the permission away.
    defaults.permissions.push_back(allow.identifier);
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  manifest.default_set = std::move(defaults);
  return manifest;
}

// Who may call what: the web application and the launcher in the main window, the popups
// page in its own window.
struct Capability {
  // Patterns for label_matches; a label without wildcards, such as "main", matches only itself.
  std::vector<std::string> windows;
  bool local;
  bool trusted_remote;                   // the trusted origins, each followed by "/*"
  std::vector<std::string> permissions;  // "allow-x" of the own manifest, or "manifest:set"
};

std::vector<Capability> capabilities() {
  std::vector<std::string> main_permissions;
  for (std::string_view command : kOwnCommands) {
    // Of the toast_ commands only toast_push goes to the main window; the other four are listed
    // for the popups below. A command added to kOwnCommands without that prefix is granted to the
    // main window automatically, and so to the trusted remote pages in it as well.
    if (!command.starts_with("toast_") || command == "toast_push") {
      main_permissions.push_back("allow-" + dashed(command));
    }
  }
  main_permissions.push_back("notification:default");
  std::vector<std::string> popup_permissions = {"allow-toast-click", "allow-toast-close",
                                                "allow-toast-hover", "allow-toast-list",
                                                "core:event:default"};
  return {
      Capability{{"main"}, true, true, std::move(main_permissions)},
      Capability{{"toasts"}, true, false, std::move(popup_permissions)},
  };
}

// The permissions a capability names: "allow-x" is the own manifest's, "key:default" is the
// default set of the manifest "key", "key:permission" one permission of it.
Result<std::vector<const Permission*>> lookup(const Manifests& manifests,
                                              std::string_view reference) {
  std::string_view manifest_key = kAppManifestKey;
  std::string_view name = reference;
  // Splits at the last colon because manifest keys may contain one: "core:event:default" becomes
  // "core:event" and "default". A reference without a colon, such as "allow-notify", stays with
  // the program's own manifest.
  if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_key = reference.substr(0, colon);
    name = reference.substr(colon + 1);
  }
  const auto manifest = manifests.find(std::string(manifest_key));
  if (manifest == manifests.end()) {
    return make_error("unknown permission manifest " + std::string(manifest_key));
  }
  std::vector<std::string> names;
  // "default" is a reserved word here: it expands to the names in the default set, while another
  // name stands for one permission.
  if (name == "default") {
    if (!manifest->second.default_set) {
      return make_error("no default permissions in " + std::string(manifest_key));
    }
    names = manifest->second.default_set->permissions;
  } else {
    names.emplace_back(name);
  }
  // The pointers aim into manifests, so they may be used only while it lives and stays unchanged.
  std::vector<const Permission*> found;
  for (const std::string& permission : names) {
    const auto it = manifest->second.permissions.find(permission);
    if (it == manifest->second.permissions.end()) {
      return make_error("unknown permission " + std::string(reference));
    }
    found.push_back(&it->second);
  }
  return found;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point for the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star takes one more character and matching resumes just
      // behind it. With "a*c" and "abc", "c" first fails on "b"; resume then goes from 1 to 2, and
      // "c" matches.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover stars stand for nothing, so "main*" fits "main"; other leftover pattern text means no
  // match.
  return p == pattern.size();
}

bool CommandGrant::matches(std::string_view window_label, const CallOrigin& origin) const {
  const bool window_ok = std::any_of(windows.begin(), windows.end(), [&](const std::string& w) {
    return label_matches(w, window_label);
  });
  if (!window_ok) return false;
  if (origin.is_local) return local;
  // A grant serves either local or remote calls, not both. A remote call also needs a known page
  // that fits the grant's pattern, so an origin without a page is refused.
  return !local && remote && origin.page && remote->test(*origin.page);
}

// One matching denial outweighs all allowances, which is why denials are checked first. Otherwise
// the first matching grant in build order is returned, as a pointer into the table; null means
// refused.
const CommandGrant* AccessTable::resolve(std::string_view key, std::string_view window_label,
                                         std::string_view /*webview_label*/,
                                         const CallOrigin& origin) const {
  if (const auto it = denied.find(key); it != denied.end()) {
    for (const CommandGrant& grant : it->second) {
      if (grant.matches(window_label, origin)) return nullptr;
    }
  }
  const auto it = allowed.find(key);
  if (it == allowed.end()) return nullptr;
  for (const CommandGrant& grant : it->second) {
    if (grant.matches(window_label, origin)) return &grant;
  }
  return nullptr;
}

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

PermissionManifest build_app_manifest() {
  PermissionManifest manifest;
  for (std::string_view command : kOwnCommands) {
    // Own commands use their bare name as key, without the "plugin:x|" prefix of facility
    // commands. This manifest gets no default set, so a capability has to name each permission it
    // wants.
    Permission allow{"allow-" + dashed(command), {std::string(command)}, {}, std::nullopt};
    manifest.permissions.emplace(allow.identifier, std::move(allow));
  }
  for (std::string_view command : kOwnCommands) {
    Permission deny{"deny-" + dashed(command), {}, {std::string(command)}, std::nullopt};
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

Manifests build_manifests() {
  Manifests manifests;
  manifests.emplace(std::string(kAppManifestKey), build_app_manifest());
  for (std::string_view key : kShellManifestKeys) {
    // Stays empty when no facility has this key. The key is then still known, so a reference to it
    // fails on the permission and not on the manifest.
    PermissionManifest manifest;
    for (const FacilityCommands& facility : facility_commands()) {
      if (facility.manifest_key == key) manifest = facility_manifest(facility);
    }
    manifests.emplace(std::string(key), std::move(manifest));
  }
  return manifests;
}

Result<url::UrlPattern> remote_pattern(std::string_view text) {
  auto init = url::parse_constructor_string(text);
  if (!init) return make_error("URL pattern " + std::string(text) + ": " + init.error());
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  auto pattern = url::UrlPattern::create(*init, text);
  if (!pattern) return make_error("URL pattern " + std::string(text) + ": " + pattern.error());
  return pattern;
}

Result<AccessTable> build_access_table(const Manifests& manifests,
                                       std::span<const std::string> trusted_origins) {
  AccessTable table;
  for (const Capability& capability : capabilities()) {
    // One grant for each way in. With two trusted origins the main window gets three, one local
    // and two remote, while the popups window gets just the local one.
    std::vector<CommandGrant> grants;
    if (capability.local) grants.push_back(CommandGrant{true, std::nullopt, capability.windows, {}, std::nullopt});
    if (capability.trusted_remote) {
      for (const std::string& origin : trusted_origins) {
        auto pattern = remote_pattern(origin + "/*");
        if (!pattern) return std::move(pattern).take_error();
        grants.push_back(CommandGrant{false, std::move(*pattern), capability.windows, {}, std::nullopt});
      }
    }
    for (const std::string& reference : capability.permissions) {
      auto permissions = lookup(manifests, reference);
      // The first unknown permission, like the first bad pattern above, abandons the whole table,
      // so callers do not see a partly filled one.
      if (!permissions) return std::move(permissions).take_error();
      for (const Permission* permission : *permissions) {
        for (const std::string& key : permission->commands_allow) {
          auto& list = table.allowed[key];
          // Each command gets its own copy of the grants, appended and not replaced: a command
          // named by two capabilities collects the grants of both, in the order resolve tries
          // them.
          list.insert(list.end(), grants.begin(), grants.end());
        }
        // Entries arise here only when a capability names a permission that denies commands; they
        // would apply to the same windows and origins as its allowances.
        for (const std::string& key : permission->commands_deny) {
          auto& list = table.denied[key];
          list.insert(list.end(), grants.begin(), grants.end());
        }
      }
    }
  }
  return table;
}

}  // namespace kestrin::context
