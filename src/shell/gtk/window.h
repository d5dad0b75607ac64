#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/webview.h"
#include "shell/window.h"

namespace kestrin::shell::gtk {

class GtkApp;
class ShellWindow;

class ShellWebView final : public WebView {
 public:
  explicit ShellWebView(ShellWindow& window) : window_(window) {}

  Result<void> navigate(std::string_view url) override;
  Result<std::string> url() override;
  Result<void> evaluate_script(std::string script) override;
  Result<void> set_background_color(Rgba color) override;
  Result<void> set_memory_level(MemoryLevel level) override;
  Result<void> set_feature(WebViewFeature feature, bool enabled) override;
  Result<void> set_page_visible(bool visible) override;
  Result<void> set_permission_handler(PermissionHandler handler) override;
  Result<void> set_context_menu_handler(ContextMenuHandler handler) override;
  Result<void> set_fullscreen_handler(FullscreenHandler handler) override;
  Result<void> set_load_failed_handler(LoadFailedHandler handler) override;
  Result<void> set_navigation_completed_handler(NavigationCompletedHandler handler) override;

  WebKitWebView* native() const { return view_; }
  WebKitUserContentManager* user_content() const { return user_content_.get(); }
  MemoryLevel memory_level() const { return memory_level_; }

 private:
  friend class ShellWindow;
  struct Signals;

  void attach(WebKitWebView* view, GObjectPtr<WebKitUserContentManager> user_content,
              NavigationGuard guard, NewWindowHandler new_window);
  void detach();
  // The navigation guard for a main-frame load; each load asks it once.
  bool guard_allows(const char* uri);
  // Runs step on the main thread after the current signal, while the web view exists.
  void later(std::function<void(ShellWebView&)> step);

  ShellWindow& window_;
  WebKitWebView* view_ = nullptr;  // owned by the window's widget tree
  GObjectPtr<WebKitUserContentManager> user_content_;
  NavigationGuard guard_;
  NewWindowHandler new_window_;
  PermissionHandler permission_;
  ContextMenuHandler context_menu_;
  FullscreenHandler fullscreen_;
  LoadFailedHandler load_failed_;
  NavigationCompletedHandler navigation_completed_;
  MemoryLevel memory_level_ = MemoryLevel::kNormal;

  // The main-frame load under way.
  bool load_guarded_ = false;  // the guard was asked about it
  bool load_refused_ = false;  // and said no
  bool load_failed_now_ = false;
};

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  // Builds the window and its web view and starts loading; shows it when asked to. Main thread.
  static Result<std::shared_ptr<ShellWindow>> create(GtkApp& app, WindowOptions options);
  ~ShellWindow() override;

  const std::string& label() const override { return label_; }
  WebView& webview() override { return webview_; }
  Result<std::uint64_t> native_handle() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_decorated() override;
  Result<void> set_maximized(bool maximized) override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> set_decorations(bool decorations) override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<void> set_inner_size(PhysicalSize size) override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<void> set_background_color(Rgba color) override;
  Result<void> set_shape(std::optional<std::vector<PhysicalRect>> area) override;
  Result<void> add_event_listener(WindowEventListener listener) override;

  GtkWindow* native() const { return window_; }
  GtkApp& app() const { return app_; }

  // Runs body on the main thread while the window exists; an error once it was destroyed.
  template <class Body>
  auto call(Body&& body);

  // Destroys the window without telling its listeners (the application is going).
  void discard();

  // Emits an event to the listeners; main thread.
  void emit(WindowEvent& event);

 private:
  struct Signals;

  ShellWindow(GtkApp& app, std::string label, bool resizable);
  Result<void> apply_window_background(Rgba color);
  Result<PhysicalPosition> read_outer_position() const;
  PhysicalSize read_inner_size() const;
  std::int32_t scale() const;
  void destroyed();

  GtkApp& app_;
  const std::string label_;
  const bool resizable_;
  GtkWindow* window_ = nullptr;  // owned by the toolkit until destroyed
  GObjectPtr<GtkCssProvider> background_css_;
  ShellWebView webview_{*this};
  std::vector<WindowEventListener> listeners_;
  PhysicalPosition last_position_;
  PhysicalSize last_size_;
};

}  // namespace kestrin::shell::gtk
