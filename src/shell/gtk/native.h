#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"
#include "shell/webview.h"
#include "shell/window.h"

// The toolkit objects behind the shell's windows, for the other parts of the GTK layer (the
// page IPC, the tray). Main thread only; null when the object is not the GTK shell's or the
// window was destroyed.
namespace kestrin::shell::gtk {

WebKitWebContext* native_web_context(App& app);
GtkWindow* native_window(Window& window);
WebKitWebView* native_web_view(WebView& view);
// Where page scripts and script message handlers of the web view are added.
WebKitUserContentManager* native_user_content_manager(WebView& view);

}  // namespace kestrin::shell::gtk
