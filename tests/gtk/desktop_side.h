// The desktop's side of the session bus for the GUI tests, each on a connection of its own as
// the desktop's programs have: a notification server that records what it is asked to show,
// and the tray host's StatusNotifierWatcher, which sees the program's item register and then
// reads and clicks it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::shell::testing {

// A new connection to the session bus; null when there is none.
GDBusConnection* connect_to_session_bus();

// org.freedesktop.Notifications on the session bus. It answers on a thread of its own, since
// the program and the engine ask it synchronously, from any thread.
class NotificationServer {
 public:
  struct Shown {
    std::string app_icon;
    std::string summary;
    std::string body;
  };

  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether it owns the service's name yet.
  bool named() const { return named_.load(); }
  std::vector<Shown> shown() const;

 private:
  void serve();
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data);

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> loop_ready_{false};
  std::atomic<bool> named_{false};
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// The tray host: owns the StatusNotifierWatcher name and speaks to the item that registers.
// Its calls are answered while the shell's main loop runs, which run_until does.
class TrayWatcher {
 public:
  using RunUntil = std::function<bool(const std::function<bool()>& done)>;

  explicit TrayWatcher(RunUntil run_until);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // Whether it owns the watcher's name.
  bool ok() const { return owned_; }
  // The registered item's service name and its sender; empty until it registered.
  const std::string& item_service() const { return item_service_; }
  const std::string& item_sender() const { return item_sender_; }
  // ItemsPropertiesUpdated signals of the item's menu so far.
  int property_signals() const { return property_signals_; }

  // A call to the program, answered while the loop runs; null on failure.
  GVariant* call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters);
  GVariant* item_property(const char* name);

  struct MenuRow {
    gint32 id;
    std::string type, label;
    bool enabled;
    bool operator==(const MenuRow&) const = default;
  };
  std::vector<MenuRow> menu_rows();
  // The id of the top-level menu item with this label; -1 when there is none.
  gint32 item_id(const std::string& label);
  bool click_item(gint32 id);
  // The icon's own click.
  bool activate();

 private:
  RunUntil run_until_;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
  std::string item_service_, item_sender_;
  int property_signals_ = 0;
};

}  // namespace kestrin::shell::testing
