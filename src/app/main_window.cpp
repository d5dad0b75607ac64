/*
 * Creates the main window and decides what its web view may do. The window is built hidden on the
 * launcher page, moved onto a monitor if needed and then shown unless the start is minimized. Its
 * callbacks pass through small decision functions that work on plain values, while the on_
 * functions around them carry out the result on the app. Callbacks look the window up again by
 * label, so one that arrives after it has gone does nothing. The native handle is kept in the
 * managed state, where the hooks read it.
 */
#include "app/main_window.h"

#include <algorithm>
#include <cctype>

#include "app/state.h"
#include "app/visibility.h"
#include "app/web_app.h"
#include "base/log.h"
#include "shell/local_origin.h"
#include "shell/opener.h"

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

// Limits the value before narrowing it, so 3000000000 becomes 2147483647 instead of wrapping to a
// negative position.
std::int32_t clamp_to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// The reference point, near the top edge where the title bar is. Computed in 64 bits: no
// geometry the shell reports can overflow it.
bool reference_point_on_a_monitor(shell::PhysicalPosition position, shell::PhysicalSize size,
                                  std::span<const shell::PhysicalRect> monitors) {
  // A window at (1800, 100) of 800 by 600 has its point at (2200, 160), which is off a single 1920
  // by 1080 monitor at the origin although part of the window is visible there. A window lower
  // than 60 pixels uses its own height.
  const std::int64_t px = std::int64_t{position.x} + size.width / 2;
  const std::int64_t py = std::int64_t{position.y} + std::min<std::uint32_t>(size.height, 60);
  return std::any_of(monitors.begin(), monitors.end(), [&](const shell::PhysicalRect& monitor) {
    const std::int64_t mx = monitor.position.x;
    const std::int64_t my = monitor.position.y;
    // The right and bottom edges are excluded, so a point on the border of two adjoining monitors
    // belongs to one of them.
    return mx <= px && px < mx + monitor.size.width && my <= py && py < my + monitor.size.height;
  });
}

// Shrinks the size to the monitor first, which also keeps the unsigned subtractions below from
// wrapping. A 2400 by 900 window on a 1920 by 1080 monitor at (1920, 0) becomes 1920 by 900 at
// (1920, 90).
WindowPlacement centred_on(const shell::PhysicalRect& monitor, shell::PhysicalSize size) {
  const shell::PhysicalSize fitted{std::min(size.width, monitor.size.width),
                                   std::min(size.height, monitor.size.height)};
  return {
      fitted,
      {clamp_to_int32(monitor.position.x + std::int64_t{monitor.size.width - fitted.width} / 2),
       clamp_to_int32(monitor.position.y + std::int64_t{monitor.size.height - fitted.height} / 2)}};
}

// Hands a URL to the system's default program for it (browser, mail program).
Result<void> open_externally(shell::App& app, std::string_view url) {
  auto* opener = app.managed().try_state<shell::Opener>();
  if (!opener) return make_error("open link: no opener");
  return opener->open_url(url);
}

// A type of its own lets the managed state find this atomic by type. Zero means that no handle has
// been recorded yet.
struct MainWindowHandle {
  std::atomic<std::uint64_t> value{0};
};

}  // namespace

// Made by whichever caller comes first, window creation or the hooks; both then share the same
// atomic.
std::atomic<std::uint64_t>& main_window_handle(shell::App& app) {
  auto& managed = app.managed();
  if (auto* handle = managed.try_state<MainWindowHandle>()) return handle->value;
  managed.manage(std::make_unique<MainWindowHandle>());
  return managed.state<MainWindowHandle>().value;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned conversion, a byte of 0x80 or above could be negative and give a bad
    // index into kHex. The byte 0xC3 becomes "%C3".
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

// Absolute, unlike the launcher's address, because the web view may be on a remote page when it is
// told to go there.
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
  // The character before the domain must be a dot: for "example.com", "app.example.com" passes and
  // "myexample.com" does not. The size comparison comes first so that the index cannot wrap below
  // zero.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::shared_ptr<shell::Window> find_main_window(shell::App& app) {
  return app.window(kMainWindowLabel);
}

// Queues the step to run later through the app. It captures the label and not the window, so the
// step is skipped if the window is gone by then. An error here means the step could not be queued.
Result<void> post_to_webview(shell::App& app, shell::Window& window,
                             std::function<void(shell::WebView&)> step) {
  return app.post([&app, label = window.label(), step = std::move(step)] {
    if (auto current = app.window(label)) step(current->webview());
  });
}

shell::WindowOptions main_window_options(shell::App& app, std::string_view start_url,
                                         std::string_view initialization_script) {
  shell::WindowOptions options;
  options.label = kMainWindowLabel;
  options.title = kMainWindowTitle;
  options.inner_size = kMainWindowInnerSize;
  options.min_inner_size = kMainWindowMinInnerSize;
  // Starts hidden so that create_main_window can correct the position before anything is seen.
  options.visible = false;
  options.dark_theme = true;
  options.background = kMainWindowBackground;
  options.url = launcher_url(start_url);
  options.initialization_script = initialization_script;
  // These callbacks hold a reference to the app, which must outlive the window.
  options.navigation_guard = [&app](const url::Url& url) { return on_navigation(app, url); };
  options.new_window_handler = [&app](const url::Url& url) { on_new_window(app, url); };
  return options;
}

// Failure to create the window is the one error returned; later steps are best effort, so a window
// that cannot be moved or focused still counts as created.
Result<void> create_main_window(shell::App& app, std::string_view start_url, bool minimized,
                                std::string_view initialization_script) {
  auto built = app.create_window(main_window_options(app, start_url, initialization_script));
  if (!built) return std::move(built).take_error();
  shell::Window& window = **built;

  // Stored before the window is shown, so the hooks can already find it when it first gets the
  // focus.
  if (auto handle = window.native_handle()) main_window_handle(app).store(*handle);
  ignore_failure(post_to_webview(app, window,
                                 [&app](shell::WebView& view) { setup_main_webview(app, view); }));
  // Done while the window is still hidden, so that a correction is not seen as a jump.
  ensure_main_window_on_screen(app, window);
  ignore_failure(window.set_background_color(kMainWindowBackground));
  // Not un-minimised here; a hidden start leaves the web view's memory level as it is.
  if (!minimized) {
    set_main_window_visible(app, window, true);
    ignore_failure(window.show());
    ignore_failure(window.set_focus());
  }
  ignore_failure(window.add_event_listener(
      [&app](shell::WindowEvent& event) { on_main_window_event(app, event); }));
  return {};
}

// An empty result means the window stays where it is: its point is on a monitor, no monitor is
// known, or there is no primary one to move it to.
std::optional<WindowPlacement> ensure_main_window_on_screen(
    shell::PhysicalPosition position, shell::PhysicalSize size,
    std::span<const shell::PhysicalRect> monitors,
    const std::optional<shell::PhysicalRect>& primary) {
  if (monitors.empty() || reference_point_on_a_monitor(position, size, monitors)) return {};
  if (!primary) return {};
  return centred_on(*primary, size);
}

// Measures the window and applies the placement found by the overload above. If the position, size
// or monitors cannot be read, nothing is moved.
void ensure_main_window_on_screen(shell::App& app, shell::Window& window) {
  const auto position = window.outer_position();
  const auto size = window.outer_size();
  const auto monitors = app.monitors();
  if (!position || !size || !monitors) return;
  std::vector<shell::PhysicalRect> areas;
  for (const shell::Monitor& monitor : *monitors) areas.push_back(monitor.area);
  // The same test as in the overload, made early so that the primary monitor is asked for only
  // when the window has to move.
  if (areas.empty() || reference_point_on_a_monitor(*position, *size, areas)) return;
  const auto primary = app.primary_monitor();
  if (!primary) return;
  std::optional<shell::PhysicalRect> primary_area;
  if (*primary) primary_area = (*primary)->area;
  const auto placement = ensure_main_window_on_screen(*position, *size, areas, primary_area);
  if (!placement) return;
  // The window's size is set with the dimensions its outer size had, as the shell sets sizes.
  ignore_failure(window.set_inner_size(placement->size));
  ignore_failure(window.set_outer_position(placement->position));
}

void setup_main_webview(shell::App& app, shell::WebView& view) {
  for (const shell::WebViewFeature feature : kMainWebViewDisabledFeatures) {
    ignore_failure(view.set_feature(feature, false));
  }
  // The handler refers to the view it is set on, so it must not be called after that view is gone.
  ignore_failure(view.set_permission_handler([&view](const shell::PermissionRequest& request) {
    return on_permission_requested(&view, request);
  }));
  ignore_failure(view.set_context_menu_handler(on_context_menu));
  ignore_failure(view.set_fullscreen_handler(
      [&app](bool contains) { on_fullscreen_element_changed(app, contains); }));
  ignore_failure(view.set_load_failed_handler(
      [&app](const shell::LoadFailure& failure) { on_load_failed(app, failure); }));
}

NavigationDecision decide_navigation(const url::Url& url) {
  // Has to come before the scheme test below, which would send the site's own https pages to the
  // browser. A plain http address of the site is not matched here and does open externally.
  if (is_site_url(url)) return NavigationDecision::kAllow;
  // The embedded pages. (The Windows engine serves them over http from a .localhost host;
  // here they come only from the shell's own scheme, and http://localhost is not ours.)
  const std::string& scheme = url.scheme();
  if (scheme == shell::kLocalScheme) return NavigationDecision::kAllow;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::kAllow;
  if (is_web_or_mail_scheme(scheme)) return NavigationDecision::kOpenExternally;
  return NavigationDecision::kDeny;  // javascript:, file:, the deep-link scheme, ...
}

// The result tells the shell whether to load the page. For an external address it is false, so the
// current page stays while the system opens the link.
bool on_navigation(shell::App& app, const url::Url& url) {
  const NavigationDecision decision = decide_navigation(url);
  if (decision == NavigationDecision::kOpenExternally)
    ignore_failure(open_externally(app, url.href()));
  return decision == NavigationDecision::kAllow;
}

// Local, about:, blob: and data: addresses, which may load in the main window, are ignored when a
// page asks for a new window.
NewWindowDecision decide_new_window(const url::Url& url) {
  if (is_site_url(url)) return NewWindowDecision::kLoadInMainWindow;
  if (is_web_or_mail_scheme(url.scheme())) return NewWindowDecision::kOpenExternally;
  return NewWindowDecision::kIgnore;
}

void on_new_window(shell::App& app, const url::Url& url) {
  switch (decide_new_window(url)) {
    case NewWindowDecision::kLoadInMainWindow:
      if (auto window = find_main_window(app))
        ignore_failure(window->webview().navigate(url.href()));
      break;
    case NewWindowDecision::kOpenExternally:
      ignore_failure(open_externally(app, url.href()));
      break;
    case NewWindowDecision::kIgnore:
      break;
  }
}

// Both addresses must be trusted, so a foreign frame in a trusted page is denied, and so is a
// trusted frame in a foreign page. Other kinds of permission are denied whatever the addresses
// are.
shell::PermissionAnswer decide_permission(shell::PermissionKind kind,
                                          std::string_view requesting_uri,
                                          std::string_view page_uri) {
  using shell::PermissionKind;
  const bool media_or_notifications = kind == PermissionKind::kMicrophone ||
                                      kind == PermissionKind::kCamera ||
                                      kind == PermissionKind::kNotifications;
  return media_or_notifications && is_trusted_url(requesting_uri) && is_trusted_url(page_uri)
             ? shell::PermissionAnswer::kAllow
             : shell::PermissionAnswer::kDeny;
}

shell::PermissionAnswer on_permission_requested(shell::WebView* view,
                                                const shell::PermissionRequest& request) {
  // Stays empty when there is no view or its address cannot be read; an empty address matches no
  // trusted origin, so the request is denied.
  std::string page;
  if (view) {
    if (auto current = view->url()) page = std::move(*current);
  }
  return decide_permission(request.kind, request.requesting_url, page);
}

shell::ContextMenuItemKind context_menu_item_kind(std::string_view name) {
  using shell::ContextMenuItemKind;
  // Compares without regard to case but otherwise exactly: "SelectAll" matches, "select-all"
  // becomes kOther.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "copy") return ContextMenuItemKind::kCopy;
  if (lower == "cut") return ContextMenuItemKind::kCut;
  if (lower == "paste") return ContextMenuItemKind::kPaste;
  if (lower == "selectall") return ContextMenuItemKind::kSelectAll;
  return ContextMenuItemKind::kOther;
}

shell::ContextMenuReply filter_context_menu(std::span<const shell::ContextMenuItemKind> items,
                                            bool editable_target) {
  using shell::ContextMenuItemKind;
  shell::ContextMenuReply edit;
  // Runs from the back so that the indices come out in descending order, and removing one item
  // does not shift those still to be removed. For copy, other and paste on plain text, remove is
  // {2, 1}.
  for (std::size_t i = items.size(); i-- > 0;) {
    const ContextMenuItemKind kind = items[i];
    const bool keep = kind == ContextMenuItemKind::kCopy ||
                      (editable_target &&
                       (kind == ContextMenuItemKind::kCut || kind == ContextMenuItemKind::kPaste ||
                        kind == ContextMenuItemKind::kSelectAll));
    if (!keep) edit.remove.push_back(i);
  }
  // False when no item is kept, which includes an empty menu.
  edit.open_menu = edit.remove.size() < items.size();
  return edit;
}

shell::ContextMenuReply on_context_menu(const shell::ContextMenuRequest& request) {
  std::vector<shell::ContextMenuItemKind> kinds;
  for (const shell::ContextMenuItem& item : request.items) kinds.push_back(item.kind);
  return filter_context_menu(kinds, request.editable_target);
}

std::optional<std::string> reconnect_target(const shell::LoadFailure& failure) {
  if (failure.cancelled) return {};
  // Failed local pages, plain http and other schemes stay as they are.
  if (!failure.url.starts_with("https://")) return {};
  return reconnect_url(failure.url);
}

void on_load_failed(shell::App& app, const shell::LoadFailure& failure) {
  const auto target = reconnect_target(failure);
  if (!target) return;
  if (auto window = find_main_window(app)) ignore_failure(window->webview().navigate(*target));
}

void on_fullscreen_element_changed(shell::App& app, bool contains_fullscreen_element) {
  if (auto window = find_main_window(app))
    ignore_failure(window->set_fullscreen(contains_fullscreen_element));
}

void on_main_window_event(shell::App& app, shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEventKind::kCloseRequested: {
      // The lock is held by a temporary and released at the end of this statement, before the
      // window is touched.
      const bool close_to_tray = app.managed().state<State>().settings.lock()->closeToTray;
      if (!close_to_tray) {
        app.exit(0);
        break;
      }
      // Called before the lookup, so the close is stopped even if the window cannot be found.
      event.prevent_close();
      auto window = find_main_window(app);
      if (!window) break;
      ignore_failure(window->hide());
      set_main_window_visible(app, *window, false);
      break;
    }
    case shell::WindowEventKind::kResized: {  // also follows every minimise and restore
      auto window = find_main_window(app);
      if (!window) break;
      // If this query fails, the window counts as not minimised and its visibility decides; if
      // that fails too, it counts as visible.
      const Result<bool> minimized = window->is_minimized();
      if (minimized.ok() && *minimized) {
        set_main_window_visible(app, *window, false);
      } else {
        set_main_window_visible(app, *window, window->is_visible().value_or(true));
      }
      break;
    }
    default:  // moved, destroyed, focus, shown, hidden, minimised, restored
      break;
  }
}

}  // namespace kestrin
