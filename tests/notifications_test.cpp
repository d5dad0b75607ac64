#include "shell/notifications.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "context/identity.h"
#include "platform/desktop_entry.h"
#include "platform/linux/deep_link_xdg.h"
#include "temp_folder.h"

namespace kestrin::shell {
namespace {

namespace fs = std::filesystem;

// A message bus of the test's own: no desktop service can answer on it, and none is started
// on demand, since its configuration names no service folders.
class PrivateBus {
 public:
  PrivateBus() {
    std::string pattern = (fs::temp_directory_path() / "kestrin-bus-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    const fs::path config = folder_ / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:path="
        << (folder_ / "socket").string()
        << "</listen>"
           "<auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config_argument = "--config-file=" + config.string();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      // Its notes (it cannot raise its descriptor limit, say) are of no use here.
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDERR_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execlp("dbus-daemon", "dbus-daemon", config_argument.c_str(), "--nofork", "--print-address",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(got));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(pipe_fds[0]);
    if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
  }

  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(folder_);
  }

  const std::string& address() const { return address_; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

constexpr const char* kServerXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    INHIBITED
  </interface>
</node>)";

struct ReceivedNotification {
  std::string app_name;
  std::string title;
  std::string body;
  std::string desktop_entry;
  std::string icon;
  std::int32_t timeout = 0;
};

// A notification service on its own thread and main context, as a desktop would run one.
class FakeNotificationServer {
 public:
  struct Options {
    bool body_markup = false;
    std::optional<bool> inhibited = std::nullopt;  // none: the service has no Inhibited property
  };

  FakeNotificationServer(const std::string& address, Options options) : options_(options) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }

  ~FakeNotificationServer() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  bool owns_name() const { return owns_name_; }

  std::vector<ReceivedNotification> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    if (connection) {
      std::string xml = kServerXml;
      xml.replace(
          xml.find("INHIBITED"), 9,
          options_.inhibited ? R"(<property name="Inhibited" type="b" access="read"/>)" : "");
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {
          &FakeNotificationServer::on_method, &FakeNotificationServer::on_property, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 3u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owns_name_ = answer == 1;  // primary owner, replacing the server of an earlier test
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<FakeNotificationServer*>(user_data);
    const std::string_view name = method;
    if (name == "Notify") {
      const gchar *app_name, *icon, *title, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &title, &body,
                    &actions, &hints, &timeout);
      ReceivedNotification received{app_name, title, body, "", icon, timeout};
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) received.desktop_entry = entry;
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(received);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(self->received_.size())));
    } else if (name == "GetCapabilities") {
      GVariantBuilder capabilities;
      g_variant_builder_init(&capabilities, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&capabilities, "s", "body");
      if (self->options_.body_markup) g_variant_builder_add(&capabilities, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GError**, gpointer user_data) {
    auto* self = static_cast<FakeNotificationServer*>(user_data);
    return g_variant_new_boolean(self->options_.inhibited.value_or(false));
  }

  const Options options_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<ReceivedNotification> received_;
};

class NotificationsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  std::unique_ptr<Notifications> notifications() {
    return make_dbus_notifications(
        {.app_name = "Kestrin",
         .desktop_entry = platform::scheme_handler_entry_name(identity::kIdentifier),
         .bus_address = bus_.address(),
         .icon_name = "com.kestrin.desktop"});
  }

  PrivateBus bus_;
};

TEST_F(NotificationsTest, TitleAndBodyReachTheService) {
  FakeNotificationServer server(bus_.address(), {});
  ASSERT_TRUE(server.owns_name());
  auto facility = notifications();
  auto shown = facility->builder().title("Kestrin").body("Kestrin is up to date (v0.4.1).").show();
  ASSERT_TRUE(shown.ok()) << shown.error();
  // Text that is not UTF-8 arrives repaired rather than failing the call.
  ASSERT_TRUE(facility->builder().title("caf\xff").body("<b>5 & 6</b>").show().ok());

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app_name, "Kestrin");
  EXPECT_EQ(received[0].title, "Kestrin");
  EXPECT_EQ(received[0].body, "Kestrin is up to date (v0.4.1).");
  EXPECT_EQ(received[0].desktop_entry, "com.kestrin.desktop-handler");
  EXPECT_EQ(received[0].icon, "com.kestrin.desktop");
  EXPECT_EQ(received[0].timeout, -1);
  EXPECT_EQ(received[1].title, "caf\xEF\xBF\xBD");
  // A service without body markup shows the body as it is.
  EXPECT_EQ(received[1].body, "<b>5 & 6</b>");
}

// A service that reads no desktop entry (dunst, say) finds the icon by its name in the icon
// theme: the name the program sends is one the toolkit's own theme lookup resolves to the
// images the program installs.
TEST_F(NotificationsTest, TheEntryAndTheIconNamedAreTheOnesTheProgramInstalls) {
  test_support::TempFolder home;
  test_support::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  auto handler =
      platform::XdgSchemeHandler::for_this_program(identity::kIdentifier, identity::kProductName);
  ASSERT_TRUE(handler) << handler.error();
  ASSERT_TRUE(handler->register_schemes({"kestrin"}));

  FakeNotificationServer server(bus_.address(), {});
  ASSERT_TRUE(server.owns_name());
  DbusNotificationsOptions options = program_notifications_options();
  options.bus_address = bus_.address();
  ASSERT_TRUE(make_dbus_notifications(options)->builder().title("Kestrin").show().ok());
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_FALSE(received[0].desktop_entry.empty());
  EXPECT_TRUE(fs::is_regular_file(home.path() / "data/applications" /
                                  (received[0].desktop_entry + ".desktop")))
      << received[0].desktop_entry;

  // The theme's index comes with the system (hicolor-icon-theme, in $XDG_DATA_DIRS), the
  // program's images go into the user's folder: the toolkit's lookup joins the two. Only the
  // test's folders are searched, so no icon of the machine can answer.
  const fs::path system_icons = home.path() / "system/icons";
  fs::create_directories(system_icons / "hicolor");
  std::ofstream index(system_icons / "hicolor/index.theme");
  index << "[Icon Theme]\nName=Hicolor\nDirectories=";
  const int sizes[] = {16, 22, 24, 32, 48, 64, 256};
  for (int size : sizes) index << size << "x" << size << "/apps,";
  index << "\n";
  for (int size : sizes) {
    index << "[" << size << "x" << size << "/apps]\nSize=" << size
          << "\nContext=Applications\nType=Threshold\n";
  }
  index.close();
  const std::string user_folder = (home.path() / "data/icons").string();
  const std::string system_folder = system_icons.string();
  const gchar* search_path[] = {user_folder.c_str(), system_folder.c_str()};
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_search_path(theme, search_path, 2);
  for (int size : {16, 24, 32, 48}) {
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, received[0].icon.c_str(), size, GtkIconLookupFlags(0));
    ASSERT_TRUE(info) << "\"" << received[0].icon << "\" is no icon in the theme at " << size;
    const fs::path file = gtk_icon_info_get_filename(info);
    g_object_unref(info);
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(file, home.path() / "data/icons/hicolor" / folder / "apps/com.kestrin.desktop.png");
  }
  g_object_unref(theme);
}

TEST_F(NotificationsTest, BodyIsEscapedForAServiceThatReadsMarkup) {
  FakeNotificationServer server(bus_.address(), {.body_markup = true, .inhibited = std::nullopt});
  ASSERT_TRUE(server.owns_name());
  auto shown = notifications()
                   ->builder()
                   .title("<i>Ann</i> & Bo")
                   .body(R"(<a href="https://evil.test">click</a> <img src="x"/> & more)")
                   .show();
  ASSERT_TRUE(shown.ok()) << shown.error();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  // The title is plain text to every service.
  EXPECT_EQ(received[0].title, "<i>Ann</i> & Bo");
  EXPECT_EQ(received[0].body,
            R"(&lt;a href="https://evil.test"&gt;click&lt;/a&gt; &lt;img src="x"/&gt; &amp; more)");
}

TEST_F(NotificationsTest, NoServiceGivesAClearError) {
  auto facility = notifications();
  auto shown = facility->builder().title("Kestrin").body("text").show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().rfind("show notification: ", 0), 0u) << shown.error();
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos)
      << shown.error();
  EXPECT_EQ(shown.error().find("GDBus.Error"), std::string::npos) << shown.error();

  auto quiet = facility->do_not_disturb();
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().rfind("do not disturb: ", 0), 0u) << quiet.error();

  // A service that starts later is found with the same facility.
  FakeNotificationServer server(bus_.address(), {});
  ASSERT_TRUE(server.owns_name());
  EXPECT_TRUE(facility->builder().title("Kestrin").body("now").show().ok());
}

TEST_F(NotificationsTest, NoBusGivesAClearError) {
  auto facility = make_dbus_notifications({"Kestrin", "", "unix:path=/nonexistent/kestrin-bus"});
  auto shown = facility->builder().title("Kestrin").body("text").show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().rfind("notification service: connect to the session bus: ", 0), 0u)
      << shown.error();
}

TEST_F(NotificationsTest, DoNotDisturbFollowsTheInhibitedProperty) {
  for (bool inhibited : {true, false}) {
    FakeNotificationServer server(bus_.address(), {.body_markup = false, .inhibited = inhibited});
    ASSERT_TRUE(server.owns_name());
    auto quiet = notifications()->do_not_disturb();
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    EXPECT_EQ(*quiet, inhibited);
  }
  // An older service without the property cannot say.
  FakeNotificationServer server(bus_.address(), {});
  ASSERT_TRUE(server.owns_name());
  auto quiet = notifications()->do_not_disturb();
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().rfind("do not disturb: ", 0), 0u) << quiet.error();
}

}  // namespace
}  // namespace kestrin::shell
