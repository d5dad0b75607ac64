#pragma once

#include <memory>

#include "base/result.h"
#include "shell/tray.h"

namespace kestrin::shell::gtk {

class GtkApp;

// The tray icon as a StatusNotifierItem with a dbusmenu menu, on a session-bus connection of
// its own. Main thread only.
Result<std::shared_ptr<TrayIcon>> build_sni_tray(GtkApp& app, TrayIconOptions options);

}  // namespace kestrin::shell::gtk
