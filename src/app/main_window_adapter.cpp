#include "app/main_window_adapter.h"

#include "shell/opener.h"
#include "shell/task_runtime.h"

namespace kestrin {
namespace {

PermissionKind from_shell(shell::PermissionKind kind) {
  switch (kind) {
    case shell::PermissionKind::kMicrophone:
      return PermissionKind::kMicrophone;
    case shell::PermissionKind::kCamera:
      return PermissionKind::kCamera;
    case shell::PermissionKind::kNotifications:
      return PermissionKind::kNotifications;
    case shell::PermissionKind::kOther:
      break;
  }
  return PermissionKind::kOther;
}

// The main window's web view as its rules see it.
class WebViewAdapter : public MainWebView {
 public:
  explicit WebViewAdapter(shell::WebView& view) : view_(view) {}

  Result<void> disable_feature(WebViewFeature feature) override {
    switch (feature) {
      case WebViewFeature::kDevTools:
        return view_.set_developer_tools(false);
      case WebViewFeature::kSwipeNavigation:
        return view_.set_navigation_gestures(false);
      default:
        // Password autosave, autofill, zoom control, status bar, pinch zoom and the browser's
        // accelerator keys have no switch in this engine.
        return make_error("web view: not offered by this engine");
    }
  }

  void set_handlers(MainWebViewHandlers handlers) override {
    if (handlers.permission_requested) {
      (void)view_.set_permission_handler([this, handler = handlers.permission_requested](
                                             const shell::PermissionRequest& r) {
        PermissionRequest request{from_shell(r.kind), r.requesting_url};
        return handler(this, request) == PermissionState::kAllow ? shell::PermissionAnswer::kAllow
                                                                 : shell::PermissionAnswer::kDeny;
      });
    }
    if (handlers.context_menu_requested) {
      (void)view_.set_context_menu_handler(
          [handler = handlers.context_menu_requested](const shell::ContextMenuRequest& r) {
            std::vector<ContextMenuItemKind> kinds;
            for (const shell::ContextMenuItem& item : r.items) kinds.push_back(item.kind);
            const ContextMenuEdit edit = handler(kinds, r.editable_target);
            return shell::ContextMenuReply{edit.remove, edit.open_menu};
          });
    }
    if (handlers.fullscreen_element_changed) {
      (void)view_.set_fullscreen_handler(handlers.fullscreen_element_changed);
    }
    if (handlers.load_failed) {
      (void)view_.set_load_failed_handler(
          [handler = handlers.load_failed](const shell::LoadFailure& failure) {
            handler(LoadFailure{failure.url, failure.cancelled});
          });
    }
  }

  Result<std::string> current_url() override { return view_.url(); }

  Result<void> set_memory_level(WebViewMemoryLevel level) override {
    return view_.set_memory_level(level == WebViewMemoryLevel::kLow ? shell::MemoryLevel::kLow
                                                                    : shell::MemoryLevel::kNormal);
  }

  // The engine treats the page as hidden whenever its window is hidden or minimised.
  Result<void> set_visible(bool /*visible*/) override { return {}; }

 private:
  shell::WebView& view_;
};

}  // namespace

class ShellMainWindowHost::Window : public MainWindow {
 public:
  Window(shell::App& app, std::shared_ptr<shell::Window> window)
      : app_(app), window_(std::move(window)), view_(window_->webview()) {}

  Result<std::uint64_t> native_handle() override { return window_->native_handle(); }
  Result<PhysicalPosition> outer_position() override { return window_->outer_position(); }
  Result<PhysicalSize> outer_size() override { return window_->outer_size(); }

  Result<std::vector<MonitorArea>> monitors() override {
    auto monitors = app_.monitors();
    if (!monitors) return std::move(monitors).take_error();
    std::vector<MonitorArea> areas;
    for (const shell::Monitor& monitor : *monitors) areas.push_back(monitor.area);
    return areas;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    auto primary = app_.primary_monitor();
    if (!primary) return std::move(primary).take_error();
    if (!*primary) return std::optional<MonitorArea>();
    return std::optional<MonitorArea>((*primary)->area);
  }

  Result<void> set_inner_size(PhysicalSize size) override { return window_->set_inner_size(size); }
  Result<void> set_outer_position(PhysicalPosition position) override {
    return window_->set_outer_position(position);
  }
  Result<void> set_background_color(Rgba color) override {
    return window_->set_background_color(color);
  }
  Result<void> show() override { return window_->show(); }
  Result<void> hide() override { return window_->hide(); }
  Result<void> unminimize() override { return window_->unminimize(); }
  Result<void> set_focus() override { return window_->set_focus(); }
  Result<bool> is_visible() override { return window_->is_visible(); }
  Result<bool> is_minimized() override { return window_->is_minimized(); }
  Result<void> set_fullscreen(bool fullscreen) override {
    return window_->set_fullscreen(fullscreen);
  }
  Result<void> navigate(std::string_view url) override { return window_->webview().navigate(url); }

  Result<void> post_to_webview(std::function<void(MainWebView&)> step) override {
    return app_.post([this, step = std::move(step)] { step(view_); });
  }

  void set_event_listener(std::function<WindowEventReply(WindowEventKind)> listener) override {
    (void)window_->add_event_listener([listener = std::move(listener)](shell::WindowEvent& event) {
      std::optional<WindowEventKind> kind;
      switch (event.kind()) {
        case shell::WindowEventKind::kCloseRequested:
          kind = WindowEventKind::kCloseRequested;
          break;
        case shell::WindowEventKind::kResized:  // also follows every minimise and restore
          kind = WindowEventKind::kResized;
          break;
        case shell::WindowEventKind::kMoved:
          kind = WindowEventKind::kMoved;
          break;
        case shell::WindowEventKind::kDestroyed:
          kind = WindowEventKind::kDestroyed;
          break;
        case shell::WindowEventKind::kFocused:
        case shell::WindowEventKind::kUnfocused:
          kind = WindowEventKind::kFocusChanged;
          break;
        default:
          break;
      }
      if (!kind) return;
      if (listener(*kind).prevent_close) event.prevent_close();
    });
  }

 private:
  shell::App& app_;
  std::shared_ptr<shell::Window> window_;
  WebViewAdapter view_;
};

ShellMainWindowHost::ShellMainWindowHost(shell::App& app) : app_(app) {}
ShellMainWindowHost::~ShellMainWindowHost() = default;

Result<MainWindow*> ShellMainWindowHost::build_main_window(const MainWindowConfig& config) {
  shell::WindowOptions options;
  options.label = config.label;
  options.title = config.title;
  options.inner_size = config.inner_size;
  options.min_inner_size = config.min_inner_size;
  options.visible = config.visible;
  options.dark_theme = config.theme == WindowTheme::kDark;
  options.background = config.background;
  options.url = config.url;
  options.initialization_script = config.initialization_script;
  options.navigation_guard = config.navigation_guard;
  options.new_window_handler = config.new_window_handler;
  auto window = app_.create_window(std::move(options));
  if (!window) return std::move(window).take_error();
  main_ = std::make_unique<Window>(app_, std::move(*window));
  return static_cast<MainWindow*>(main_.get());
}

MainWindow* ShellMainWindowHost::find_main_window() { return main_.get(); }

Result<void> ShellMainWindowHost::open_with_default_handler(std::string_view url) {
  auto* opener = app_.managed().try_state<shell::Opener>();
  if (!opener) return make_error("open link: no opener");
  return opener->open_url(url);
}

void ShellMainWindowHost::exit_app(int code) { app_.exit(code); }

shell::ManagedState& ShellMainWindowHost::managed_state() { return app_.managed(); }

Result<void> ShellMainWindowHost::run_after(std::chrono::milliseconds delay,
                                            std::function<void()> task) {
  return app_.post(std::move(task), delay);
}

Result<void> ShellMainWindowHost::run_in_background(std::function<void()> task) {
  auto* runtime = app_.managed().try_state<shell::TaskRuntime>();
  if (!runtime || !runtime->spawn_blocking(std::move(task))) {
    return make_error("background work: the task runtime is not running");
  }
  return {};
}

}  // namespace kestrin
