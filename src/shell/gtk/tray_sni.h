#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "shell/tray.h"

namespace kestrin::shell::gtk {

class GtkApp;

// One way of showing the tray icon and its menu. Main thread only.
class MenuTray : public TrayIcon {
 public:
  // The text of the menu's entry at index changed.
  virtual void item_changed(std::size_t index) = 0;
};

// The tray icon as a StatusNotifierItem with a dbusmenu menu, on a session-bus connection of
// its own. on_watcher hears, on the main thread, whether the desktop's StatusNotifierWatcher
// is there: once after the start, then at every change.
Result<std::shared_ptr<MenuTray>> build_sni_tray(GtkApp& app, TrayIconOptions options,
                                                 std::function<void(bool present)> on_watcher);

}  // namespace kestrin::shell::gtk
