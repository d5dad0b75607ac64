#include <gtest/gtest.h>

#include <set>

#include "context/app_context.h"
#include "shell/local_origin.h"

namespace kestrin::context {
namespace {

const BuildSettings kBuild{"app.kestrin.test", "kestrin.test", "REPLACE_WITH_UPDATER_PUBLIC_KEY"};

const std::set<std::string> kMainKeys = {
    "capture_key", "capture_sources", "capture_start", "capture_stop", "capture_thumbs",
    "desktop_info", "desktop_set", "notify", "set_fullscreen", "set_in_call", "set_keys",
    "set_ptt", "toast_push", "trim_memory",
    "plugin:notification|batch", "plugin:notification|cancel",
    "plugin:notification|check_permissions", "plugin:notification|create_channel",
    "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify",
    "plugin:notification|permission_state", "plugin:notification|register_action_types",
    "plugin:notification|register_listener", "plugin:notification|remove_active",
    "plugin:notification|remove_listener", "plugin:notification|request_permission",
    "plugin:notification|show"};
const std::set<std::string> kPopupKeys = {
    "toast_click", "toast_close", "toast_hover", "toast_list",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"};

const AppContext& context() {
  static const AppContext built = build_app_context(AssetStore{}, kBuild);
  return built;
}

CallOrigin page(std::string_view text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return shell::call_origin(*parsed);
}

TEST(Grants, TableHoldsExactlyTheTwoGrantSets) {
  const AccessTable& table = context().access;
  EXPECT_EQ(table.allowed.size(), 39u);
  EXPECT_TRUE(table.denied.empty());
  for (const auto& [key, grants] : table.allowed) {
    if (kMainKeys.contains(key)) {
      ASSERT_EQ(grants.size(), 3u) << key;
      EXPECT_TRUE(grants[0].local);
      EXPECT_EQ(grants[1].remote->text(), "https://app.kestrin.test/*");
      EXPECT_EQ(grants[2].remote->text(), "https://kestrin.test/*");
      for (const auto& grant : grants) EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    } else {
      ASSERT_TRUE(kPopupKeys.contains(key)) << key;
      ASSERT_EQ(grants.size(), 1u) << key;
      EXPECT_TRUE(grants[0].local);
      EXPECT_EQ(grants[0].windows, std::vector<std::string>{"toasts"});
    }
    for (const auto& grant : grants) {
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
    }
  }
}

TEST(Grants, EveryKeyWindowAndOriginGetsItsAnswer) {
  struct Origin {
    const char* name;
    CallOrigin origin;
    bool trusted_for_main;
  };
  const Origin origins[] = {
      {"local page", page("kestrin-app://localhost/index.html?next=x"), true},
      {"https app host", page("https://app.kestrin.test/channels/1?x=1#y"), true},
      {"https app host, upper case", page("https://APP.Kestrin.TEST/"), true},
      {"https maker's domain", page("https://kestrin.test/download"), true},
      {"http app host", page("http://app.kestrin.test/"), false},
      {"https app host, other port", page("https://app.kestrin.test:8443/"), false},
      {"another subdomain", page("https://www.kestrin.test/"), false},
      {"another site", page("https://example.com/"), false},
      {"host beginning with the maker's domain", page("https://kestrin.test.evil.com/"), false},
      {"host ending with the maker's domain", page("https://evilkestrin.test/"), false},
      {"local scheme, other host", page("kestrin-app://evil/index.html"), false},
  };
  std::set<std::string> keys = kMainKeys;
  keys.insert(kPopupKeys.begin(), kPopupKeys.end());
  keys.insert("unknown_command");  // a name nothing defines
  keys.insert("plugin:window|close");      // a shell facility no page may call
  keys.insert("plugin:updater|check");
  keys.insert("Desktop_info");             // differs only in case
  for (const std::string& key : keys) {
    for (const Origin& o : origins) {
      for (const char* window : {"main", "toasts", "other"}) {
        const bool local = o.origin.is_local;
        bool expect = false;
        if (std::string_view(window) == "main") expect = kMainKeys.contains(key) && o.trusted_for_main;
        if (std::string_view(window) == "toasts") expect = kPopupKeys.contains(key) && local;
        EXPECT_EQ(context().access.resolve(key, window, window, o.origin) != nullptr, expect)
            << key << " from " << o.name << " in window " << window;
      }
    }
  }
  EXPECT_EQ(refusal_text("toast_push"), "Command toast_push not allowed by ACL");
}

TEST(Grants, OwnManifestHoldsAnAllowAndADenyPerCommand) {
  const PermissionManifest manifest = build_app_manifest();
  ASSERT_EQ(manifest.permissions.size(), 36u);
  EXPECT_FALSE(manifest.default_set);
  EXPECT_TRUE(manifest.sets.empty());
  const Permission& allow = manifest.permissions.at("allow-set-in-call");
  EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"set_in_call"});
  EXPECT_TRUE(allow.commands_deny.empty());
  const Permission& deny = manifest.permissions.at("deny-capture-thumbs");
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"capture_thumbs"});
  EXPECT_TRUE(deny.commands_allow.empty());

  const Manifests& all = context().manifests;
  EXPECT_EQ(all.size(), 20u);
  for (const char* key : {"__app-acl__", "autostart", "core", "core:app", "core:event",
                          "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                          "core:webview", "core:window", "deep-link", "dialog",
                          "global-shortcut", "notification", "opener", "process", "updater",
                          "window-state"}) {
    EXPECT_TRUE(all.contains(key)) << key;
  }
}

TEST(Grants, LabelGlob) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "Main"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_FALSE(label_matches("*x", "main"));
}

TEST(Context, CarriesTheIdentityAndConfiguration) {
  const AppContext& c = context();
  EXPECT_EQ(c.config.version, "0.4.1");
  EXPECT_EQ(c.package_info.version.to_string(), "0.4.1");
  EXPECT_EQ(c.package_info.name, "Kestrin");
  EXPECT_EQ(c.package_info.description, "Kestrin desktop app");
  EXPECT_EQ(c.package_info.package_name, "kestrin-desktop");
  EXPECT_EQ(c.config.identifier, "com.kestrin.desktop");
  ASSERT_EQ(c.config.plugins.size(), 2u);
  EXPECT_EQ(c.config.plugins[0].first, "deep-link");
  EXPECT_EQ(c.config.plugins[0].second.dump(), R"({"desktop":{"schemes":["kestrin"]}})");
  EXPECT_EQ(c.config.plugins[1].first, "updater");
  EXPECT_EQ(c.config.plugins[1].second.dump(),
            R"({"endpoints":["https://kestrin.test/download/latest.json"],)"
            R"("pubkey":"REPLACE_WITH_UPDATER_PUBLIC_KEY","windows":{"installMode":"passive"}})");
  EXPECT_FALSE(c.config.content_security_policy);
  EXPECT_TRUE(c.config.global_page_api);
}

TEST(Context, BuiltOnItsOwnThread) {
  auto built = build_context_on_thread(AssetStore{}, kBuild);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->access.allowed.size(), 39u);
  // A host that cannot make a URL pattern is a fault of the build: the context thread
  // stops with a fatal error and the caller gets no context.
  const BuildSettings broken{"bad host", "kestrin.test", ""};
  EXPECT_FALSE(build_context_on_thread(AssetStore{}, broken));
}

}  // namespace
}  // namespace kestrin::context
