#include "app/main_window.h"

#include <algorithm>
#include <cctype>

#include "app/state.h"
#include "app/visibility.h"
#include "app/web_app.h"
#include "shell/local_origin.h"

namespace kestrin {
namespace {

// The bare host of the maker's domain, taken from its trusted origin.
const std::string& maker_domain() {
  static const std::string domain = TRUSTED_ORIGINS[1].substr(std::string_view("https://").size());
  return domain;
}

bool is_web_or_mail_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::int32_t clamp_to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// The reference point, near the top edge where the title bar is. Computed in 64 bits: no
// geometry the shell reports can overflow it.
bool reference_point_on_a_monitor(PhysicalPosition position, PhysicalSize size,
                                  std::span<const MonitorArea> monitors) {
  const std::int64_t px = std::int64_t{position.x} + size.width / 2;
  const std::int64_t py = std::int64_t{position.y} + std::min<std::uint32_t>(size.height, 60);
  return std::any_of(monitors.begin(), monitors.end(), [&](const MonitorArea& monitor) {
    const std::int64_t mx = monitor.position.x;
    const std::int64_t my = monitor.position.y;
    return mx <= px && px < mx + monitor.size.width && my <= py && py < my + monitor.size.height;
  });
}

WindowPlacement centred_on(const MonitorArea& monitor, PhysicalSize size) {
  const PhysicalSize fitted{std::min(size.width, monitor.size.width),
                            std::min(size.height, monitor.size.height)};
  return {
      fitted,
      {clamp_to_int32(monitor.position.x + std::int64_t{monitor.size.width - fitted.width} / 2),
       clamp_to_int32(monitor.position.y + std::int64_t{monitor.size.height - fitted.height} / 2)}};
}

}  // namespace

std::atomic<std::uint64_t> main_hwnd{0};

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string launcher_url(std::string_view start_url) {
  return "index.html?next=" + percent_encode(start_url);
}

std::string reconnect_url(std::string_view page_address) {
  std::string url(shell::kLocalScheme);
  url.append("://").append(shell::kLocalHost).append("/index.html?next=");
  url.append(percent_encode(page_address));
  return url;
}

bool is_trusted_url(std::string_view text) {
  return std::any_of(TRUSTED_ORIGINS.begin(), TRUSTED_ORIGINS.end(),
                     [&](const std::string& origin) {
                       return text.starts_with(origin) &&
                              (text.size() == origin.size() || text[origin.size()] == '/');
                     });
}

bool is_site_url(const url::Url& url) {
  if (url.scheme() != "https" || !url.has_host()) return false;
  const std::string& host = url.hostname();
  const std::string& domain = maker_domain();
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

MainWindowConfig main_window_config(MainWindowHost& host, std::string_view start_url,
                                    std::string_view initialization_script) {
  MainWindowConfig config;
  config.label = kMainWindowLabel;
  config.title = kMainWindowTitle;
  config.inner_size = kMainWindowInnerSize;
  config.min_inner_size = kMainWindowMinInnerSize;
  config.visible = false;
  config.theme = WindowTheme::kDark;
  config.url = launcher_url(start_url);
  config.initialization_script = initialization_script;
  config.background = kMainWindowBackground;
  config.navigation_guard = [&host](const url::Url& url) { return on_navigation(host, url); };
  config.new_window_handler = [&host](const url::Url& url) { on_new_window(host, url); };
  return config;
}

Result<void> create_main_window(MainWindowHost& host, std::string_view start_url, bool minimized,
                                std::string_view initialization_script) {
  auto built = host.build_main_window(main_window_config(host, start_url, initialization_script));
  if (!built) return std::move(built).take_error();
  MainWindow& window = **built;

  if (auto handle = window.native_handle()) main_hwnd.store(*handle);
  (void)window.post_to_webview([&host](MainWebView& view) { setup_main_webview(host, view); });
  ensure_main_window_on_screen(window);
  (void)window.set_background_color(kMainWindowBackground);
  // Not un-minimised here; a hidden start leaves the web view's memory level as it is.
  if (!minimized) {
    set_main_window_visible(host, window, true);
    (void)window.show();
    (void)window.set_focus();
  }
  window.set_event_listener(
      [&host](WindowEventKind event) { return on_main_window_event(host, event); });
  return {};
}

std::optional<WindowPlacement> ensure_main_window_on_screen(
    PhysicalPosition position, PhysicalSize size, std::span<const MonitorArea> monitors,
    const std::optional<MonitorArea>& primary) {
  if (monitors.empty() || reference_point_on_a_monitor(position, size, monitors)) return {};
  if (!primary) return {};
  return centred_on(*primary, size);
}

void ensure_main_window_on_screen(MainWindow& window) {
  const auto position = window.outer_position();
  const auto size = window.outer_size();
  const auto monitors = window.monitors();
  if (!position || !size || !monitors) return;
  if (monitors->empty() || reference_point_on_a_monitor(*position, *size, *monitors)) return;
  const auto primary = window.primary_monitor();
  if (!primary) return;
  const auto placement = ensure_main_window_on_screen(*position, *size, *monitors, *primary);
  if (!placement) return;
  // The window's size is set with the dimensions its outer size had, as the shell sets sizes.
  (void)window.set_inner_size(placement->size);
  (void)window.set_outer_position(placement->position);
}

void setup_main_webview(MainWindowHost& host, MainWebView& view) {
  for (const WebViewFeature feature : kMainWebViewDisabledFeatures) {
    (void)view.disable_feature(feature);
  }
  view.set_handlers(main_webview_handlers(host));
}

MainWebViewHandlers main_webview_handlers(MainWindowHost& host) {
  MainWebViewHandlers handlers;
  handlers.permission_requested = on_permission_requested;
  handlers.context_menu_requested = filter_context_menu;
  handlers.fullscreen_element_changed = [&host](bool contains) {
    on_fullscreen_element_changed(host, contains);
  };
  handlers.load_failed = [&host](const LoadFailure& failure) { on_load_failed(host, failure); };
  return handlers;
}

NavigationDecision decide_navigation(const url::Url& url) {
  if (is_site_url(url)) return NavigationDecision::kAllow;
  // The embedded pages. (The Windows engine serves them over http from a .localhost host;
  // here they come only from the shell's own scheme, and http://localhost is not ours.)
  const std::string& scheme = url.scheme();
  if (scheme == shell::kLocalScheme) return NavigationDecision::kAllow;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::kAllow;
  if (is_web_or_mail_scheme(scheme)) return NavigationDecision::kOpenExternally;
  return NavigationDecision::kDeny;  // javascript:, file:, the deep-link scheme, ...
}

bool on_navigation(MainWindowHost& host, const url::Url& url) {
  const NavigationDecision decision = decide_navigation(url);
  if (decision == NavigationDecision::kOpenExternally) {
    (void)host.open_with_default_handler(url.href());
  }
  return decision == NavigationDecision::kAllow;
}

NewWindowDecision decide_new_window(const url::Url& url) {
  if (is_site_url(url)) return NewWindowDecision::kLoadInMainWindow;
  if (is_web_or_mail_scheme(url.scheme())) return NewWindowDecision::kOpenExternally;
  return NewWindowDecision::kIgnore;
}

void on_new_window(MainWindowHost& host, const url::Url& url) {
  switch (decide_new_window(url)) {
    case NewWindowDecision::kLoadInMainWindow:
      if (MainWindow* window = host.find_main_window()) (void)window->navigate(url.href());
      break;
    case NewWindowDecision::kOpenExternally:
      (void)host.open_with_default_handler(url.href());
      break;
    case NewWindowDecision::kIgnore:
      break;
  }
}

PermissionState decide_permission(PermissionKind kind, std::string_view requesting_uri,
                                  std::string_view page_uri) {
  const bool media_or_notifications = kind == PermissionKind::kMicrophone ||
                                      kind == PermissionKind::kCamera ||
                                      kind == PermissionKind::kNotifications;
  return media_or_notifications && is_trusted_url(requesting_uri) && is_trusted_url(page_uri)
             ? PermissionState::kAllow
             : PermissionState::kDeny;
}

PermissionState on_permission_requested(MainWebView* sender, const PermissionRequest& request) {
  std::string page;
  if (sender) {
    if (auto current = sender->current_url()) page = std::move(*current);
  }
  return decide_permission(request.kind, request.requesting_uri, page);
}

ContextMenuItemKind context_menu_item_kind(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "copy") return ContextMenuItemKind::kCopy;
  if (lower == "cut") return ContextMenuItemKind::kCut;
  if (lower == "paste") return ContextMenuItemKind::kPaste;
  if (lower == "selectall") return ContextMenuItemKind::kSelectAll;
  return ContextMenuItemKind::kOther;
}

ContextMenuEdit filter_context_menu(std::span<const ContextMenuItemKind> items,
                                    bool editable_target) {
  ContextMenuEdit edit;
  for (std::size_t i = items.size(); i-- > 0;) {
    const ContextMenuItemKind kind = items[i];
    const bool keep = kind == ContextMenuItemKind::kCopy ||
                      (editable_target &&
                       (kind == ContextMenuItemKind::kCut || kind == ContextMenuItemKind::kPaste ||
                        kind == ContextMenuItemKind::kSelectAll));
    if (!keep) edit.remove.push_back(i);
  }
  edit.open_menu = edit.remove.size() < items.size();
  return edit;
}

std::optional<std::string> reconnect_target(const LoadFailure& failure) {
  if (failure.cancelled) return {};
  // Failed local pages, plain http and other schemes stay as they are.
  if (!failure.address.starts_with("https://")) return {};
  return reconnect_url(failure.address);
}

void on_load_failed(MainWindowHost& host, const LoadFailure& failure) {
  const auto target = reconnect_target(failure);
  if (!target) return;
  if (MainWindow* window = host.find_main_window()) (void)window->navigate(*target);
}

void on_fullscreen_element_changed(MainWindowHost& host, bool contains_fullscreen_element) {
  if (MainWindow* window = host.find_main_window()) {
    (void)window->set_fullscreen(contains_fullscreen_element);
  }
}

WindowEventReply on_main_window_event(MainWindowHost& host, WindowEventKind event) {
  WindowEventReply reply;
  switch (event) {
    case WindowEventKind::kCloseRequested: {
      const bool close_to_tray = host.managed_state().state<State>().settings.lock()->closeToTray;
      if (!close_to_tray) {
        host.exit_app(0);
        break;
      }
      reply.prevent_close = true;
      MainWindow* window = host.find_main_window();
      if (!window) break;
      (void)window->hide();
      set_main_window_visible(host, *window, false);
      break;
    }
    case WindowEventKind::kResized: {
      MainWindow* window = host.find_main_window();
      if (!window) break;
      const Result<bool> minimized = window->is_minimized();
      if (minimized.ok() && *minimized) {
        set_main_window_visible(host, *window, false);
      } else {
        set_main_window_visible(host, *window, window->is_visible().value_or(true));
      }
      break;
    }
    default:  // moved, destroyed, focus, scale factor, drag and drop, theme
      break;
  }
  return reply;
}

}  // namespace kestrin
