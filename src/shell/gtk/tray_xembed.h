#pragma once

#include <memory>

#include "shell/gtk/tray_sni.h"
#include "shell/tray.h"

namespace kestrin::shell::gtk {

class GtkApp;

// The tray icon in an XEmbed system tray (the _NET_SYSTEM_TRAY_S<screen> selection owner),
// for desktops whose tray has no StatusNotifierWatcher. It docks as soon as it is built, with
// the tray manager there now or with one that starts later or replaces it, and draws its image
// whole and centred in whatever slot the tray gives it. Main thread only.
class XembedTray : public MenuTray {
 public:
  virtual void set_shown(bool shown) = 0;
};

// Whether the display is an X display, the only kind with XEmbed trays.
bool xembed_tray_possible();

// The icon is the image the options carry, checked by the caller.
std::shared_ptr<XembedTray> build_xembed_tray(GtkApp& app, TrayIconOptions options);

}  // namespace kestrin::shell::gtk
