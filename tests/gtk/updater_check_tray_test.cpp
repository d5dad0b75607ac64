// The tray's "Check for updates" end to end: the program's tray item on a real session bus,
// clicked through its D-Bus menu as the desktop's tray host does, checks a local HTTPS feed
// with the real updater, and what the check found reaches a notification server of the
// test's own.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../updater_test_support.h"
#include "app/commands.h"
#include "app/tray.h"
#include "context/window_icon.h"
#include "fixture.h"
#include "https_server.h"
#include "shell/facility_features.h"
#include "shell/updater.h"
#include "updater/upd.h"
#include "updater/updater.h"

namespace kestrin::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin::testing::feed_json;
using kestrin::testing::make_temp_folder;
using kestrin::testing::MinisignKey;
using kestrin::testing::read_text;
using kestrin::testing::write_text;

constexpr const char* kIdentifier = "com.kestrin.desktop.update-check-test";
constexpr const char* kPackage = "#!/bin/sh\necho the new build\n";
const std::string kCouldNot = "Kestrin could not check for updates: ";

// A new connection to the session bus, as another program on the desktop has.
GDBusConnection* connect_to_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

// A notification server of the test's own on the session bus: records each Notify call. It
// answers on a thread of its own, since the program asks it from its worker threads.
class NotificationServer {
 public:
  struct Shown {
    std::string summary;
    std::string body;
  };

  NotificationServer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~NotificationServer() {
    while (!loop_ready_.load()) std::this_thread::yield();
    g_main_loop_quit(loop_);
    thread_.join();
  }

  bool named() const { return named_.load(); }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kInterfaceXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
      "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "</interface></node>";

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = connect_to_session_bus();
    guint object = 0;
    guint owner = 0;
    if (connection) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          &NotificationServer::on_call, nullptr, nullptr, {}};
      object =
          g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<NotificationServer*>(self)->named_ = true;
          },
          nullptr, this, nullptr);
    }
    loop_ready_ = true;
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(connection, object);
    if (connection) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({summary, body});
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test", "kestrin", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> loop_ready_{false};
  std::atomic<bool> named_{false};
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// The update feed and its package, as the test sets them; answered on the server's threads.
class Site {
 public:
  void set(int status, std::string feed, std::string package = kPackage) {
    std::lock_guard lock(mutex_);
    status_ = status;
    feed_ = std::move(feed);
    package_ = std::move(package);
  }
  HttpReply answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/latest.json") return {status_, "application/json", feed_};
    if (request.target == "/kestrin.AppImage") return {200, "application/octet-stream", package_};
    return {404, "text/plain", ""};
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string feed_, package_;
};

constexpr const char* kWatcherXml = R"(<node>
<interface name='org.kde.StatusNotifierWatcher'>
 <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
</interface></node>)";

class UpdateCheckOverTheTray : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    HttpsServer::Options options;
    options.hosts = {"localhost"};
    auto server = HttpsServer::start(
        options, [this](const HttpRequest& request) { return site_.answer(request); });
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The program trusts the server's certificate authority, and only it.
    GTlsCertificate* authority = g_tls_certificate_get_issuer(server_->certificate());
    ASSERT_TRUE(authority);
    gchar* pem = nullptr;
    g_object_get(authority, "certificate-pem", &pem, nullptr);
    write_text(folder_ / "ca.pem", pem);
    g_free(pem);
    ASSERT_TRUE(run_until([&] { return notifications_.named(); }, 5s));
  }

  void TearDown() override {
    if (watcher_) {
      g_dbus_connection_close_sync(watcher_, nullptr, nullptr);
      g_object_unref(watcher_);
    }
    ShellTest::TearDown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->port()) + path;
  }

  // The program's shell with this update key, its tray on the bus and the updater started.
  void start_program(const std::string& pubkey) {
    fs::remove(log_file());
    context::AppContext context;
    context.config.product_name = "Kestrin";
    context.config.version = "0.4.1";
    context.config.identifier = kIdentifier;
    context.config.plugins.emplace_back(
        "updater", nlohmann::ordered_json{{"endpoints", {url("/latest.json")}},
                                          {"pubkey", pubkey},
                                          {"windows", {{"installMode", "passive"}}}});
    auto icon = context::load_icon_at_size(context::embedded_icon_images(), 32);
    ASSERT_TRUE(icon);
    context.default_window_icon = std::move(*icon);

    UpdaterOptions options;
    options.test_ca_bundle = folder_ / "ca.pem";
    char program[] = "kestrin";
    char* argv[] = {program, nullptr};
    auto built = AppBuilder()
                     .args(1, argv)
                     .feature(task_runtime_feature())
                     .feature(notifications_feature({"Kestrin", "", ""}))
                     .feature(updater_feature(options))
                     .build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->managed().manage(std::make_unique<Upd>());

    start_watcher();
    shell::App& app = *app_;
    ASSERT_TRUE(
        create_tray(app, shell_tray_actions(app, [&app] { updater::on_tray_update(app); })));
    ASSERT_TRUE(run_until([&] { return !item_service_.empty(); })) << "the item never registered";
    // The periodic check waits 15 s: nothing but the clicks reaches the feed here.
    updater::start_updater(app);
  }

  // The desktop's side: a connection of its own that owns the watcher's name.
  void start_watcher() {
    watcher_ = connect_to_session_bus();
    ASSERT_TRUE(watcher_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<UpdateCheckOverTheTray*>(data)->item_service_ = service;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    ASSERT_NE(
        g_dbus_connection_register_object(watcher_, "/StatusNotifierWatcher", info->interfaces[0],
                                          &vtable, this, nullptr, nullptr),
        0u);
    g_dbus_node_info_unref(info);
    GVariant* owned =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
             g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    ASSERT_TRUE(owned);
    g_variant_unref(owned);
  }

  // A call from the desktop's side, answered while the loop runs; none on failure.
  GVariant* call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
    struct Outcome {
      GVariant* reply = nullptr;
      bool done = false;
    };
    auto* outcome = new Outcome;
    g_dbus_connection_call(
        watcher_, destination, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* outcome = static_cast<Outcome*>(data);
          outcome->reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          outcome->done = true;
        },
        outcome);
    EXPECT_TRUE(run_until([&] { return outcome->done; }, 10s));
    GVariant* reply = outcome->reply;
    delete outcome;
    return reply;
  }

  // The id of the top-level menu item with this label; -1 when there is none.
  gint32 item_id(const std::string& label) {
    GVariant* reply = call(item_service_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return -1;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    gint32 found = -1;
    for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return found;
  }

  void click_check_for_updates() {
    const gint32 id = item_id("Check for updates");
    ASSERT_GE(id, 0);
    GVariant* reply = call(item_service_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
  }

  // Clicks the item and waits for the notification it brings; its body.
  std::string body_after_click() {
    const std::size_t before = notifications_.shown().size();
    click_check_for_updates();
    if (!run_until([&] { return notifications_.shown().size() > before; }, 20s)) return "none";
    const NotificationServer::Shown shown = notifications_.shown().back();
    EXPECT_EQ(shown.summary, "Kestrin");
    return shown.body;
  }

  static fs::path log_file() {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / kIdentifier / "updater.log";
  }
  // The log's messages, without their times.
  static std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream text(read_text(log_file()));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  // set_in_call as the page calls it, through the program's command dispatcher.
  void set_in_call(bool on) {
    CommandEnv env;
    env.managed = &app_->managed();
    CommandTable table;
    add_desktop_commands(table, [&env] { return env; });
    env.commands = &table;
    std::optional<bool> resolved;
    auto responder =
        std::make_shared<Responder>([&resolved](bool ok, std::string) { resolved = ok; });
    auto invoke = make_invoke("set_in_call", on ? R"({"on":true})" : R"({"on":false})", "main",
                              responder, nullptr);
    ASSERT_TRUE(invoke);
    ASSERT_TRUE(invoke_handler(env, *invoke));
    EXPECT_EQ(resolved, true);
  }

  fs::path folder_ = make_temp_folder("kestrin-update-check-tray");
  Site site_;
  std::unique_ptr<HttpsServer> server_;
  NotificationServer notifications_;
  GDBusConnection* watcher_ = nullptr;
  std::string item_service_;
};

TEST_F(UpdateCheckOverTheTray, TellsWhatTheCheckFound) {
  const MinisignKey key, other_key;
  start_program(key.pubkey_base64());
  const std::string package_url = url("/kestrin.AppImage");

  site_.set(503, "busy");
  EXPECT_EQ(body_after_click(), kCouldNot + "the update server could not be reached.");
  ASSERT_FALSE(log_lines().empty());
  EXPECT_TRUE(log_lines().back().starts_with("check failed: download: " + url("/latest.json")))
      << log_lines().back();
  EXPECT_NE(log_lines().back().find("503"), std::string::npos) << log_lines().back();

  site_.set(200, feed_json("0.5.0", package_url, other_key.sign_base64(kPackage)));
  EXPECT_EQ(body_after_click(), kCouldNot + "the update's signature did not verify.");
  EXPECT_TRUE(log_lines().back().starts_with(
      "check failed: download or signature check failed: signature: "))
      << log_lines().back();

  site_.set(200, feed_json("0.4.1", package_url, key.sign_base64(kPackage)));
  EXPECT_EQ(body_after_click(), "Kestrin is up to date (v0.4.1).");
  EXPECT_EQ(log_lines().back(), "up to date");

  // During a call the click checks nothing and says nothing.
  set_in_call(true);
  const std::size_t requests = server_->requests().size();
  const std::size_t shown = notifications_.shown().size();
  click_check_for_updates();
  run_for(1500ms);
  EXPECT_EQ(notifications_.shown().size(), shown);
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST_F(UpdateCheckOverTheTray, ABuildWithoutAKeySaysSo) {
  site_.set(200, feed_json("0.4.1", url("/kestrin.AppImage"), "x"));
  start_program(std::string(updater::kPlaceholderPubkey));
  EXPECT_EQ(body_after_click(), kCouldNot + "this build has no update key.");
  EXPECT_EQ(log_lines().front(), "no updater public key in this build: updates off");
  EXPECT_EQ(log_lines().back(), "check failed: updater: public key: not valid Base64");
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace kestrin::shell::testing
