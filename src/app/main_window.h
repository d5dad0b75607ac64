#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "shell/app.h"
#include "shell/webview.h"
#include "shell/window.h"

// The main window: the web application in a web view, its guards and its handlers.
namespace kestrin {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Kestrin";
inline constexpr shell::LogicalSize kMainWindowInnerSize{1280, 800};
inline constexpr shell::LogicalSize kMainWindowMinInnerSize{900, 560};
inline constexpr shell::Rgba kMainWindowBackground{20, 22, 26, 255};

// The browser arguments of the Windows edition's web engine for the main web view. That
// engine alone reads them; WebKitGTK has no counterpart and this build does not use them.
inline constexpr std::string_view MAIN_BROWSER_ARGS =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
    "CalculateNativeWinOcclusion,SpareRendererForSitePerProcess,OptimizationHints,Translate,"
    "MediaRouter --enable-features=AllowWgcScreenCapturer --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --disable-backgrounding-occluded-windows";
static_assert(MAIN_BROWSER_ARGS.size() == 314);

// Turned off in this order once the web view exists.
inline constexpr std::array<shell::WebViewFeature, 8> kMainWebViewDisabledFeatures = {
    shell::WebViewFeature::kPasswordAutosave,
    shell::WebViewFeature::kGeneralAutofill,
    shell::WebViewFeature::kZoomControl,
    shell::WebViewFeature::kStatusBar,
    shell::WebViewFeature::kPinchZoom,
    shell::WebViewFeature::kSwipeNavigation,
    shell::WebViewFeature::kBrowserAcceleratorKeys,
    shell::WebViewFeature::kDevTools,
};

// The main window's native handle for the input hooks' foreground test, kept in the app's
// managed state: 0 until the window is built, and for good when its handle could not be read.
// Written once, on the main thread; the first call (on the main thread) creates it.
std::atomic<std::uint64_t>& main_window_handle(shell::App& app);

// Each byte other than A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// "index.html?next=<start URL>": the launcher page, which opens start_url once the site answers.
std::string launcher_url(std::string_view start_url);
// The launcher page at the local asset origin, bringing the browser back to page_address.
std::string reconnect_url(std::string_view page_address);

// The text is one of the two trusted origins, alone or followed by "/": bytes compared as
// they are, without parsing.
bool is_trusted_url(std::string_view text);
// https on the maker's domain or any of its subdomains.
bool is_site_url(const url::Url& url);

// The window labelled "main", or none before it was built.
std::shared_ptr<shell::Window> find_main_window(shell::App& app);

// Runs step later on the main thread with the window's web view; steps run in the order they
// were posted, and not at all once the window is gone.
Result<void> post_to_webview(shell::App& app, shell::Window& window,
                             std::function<void(shell::WebView&)> step);

// The main window's values, with on_navigation and on_new_window as its guards.
shell::WindowOptions main_window_options(shell::App& app, std::string_view start_url,
                                         std::string_view initialization_script);

// Builds the main window on the launcher page of start_url and sets it up; shows and focuses
// it unless minimized. Only the build's failure is returned. The window's handlers use app for
// as long as the window lives.
Result<void> create_main_window(shell::App& app, std::string_view start_url, bool minimized,
                                std::string_view initialization_script);

// Where a window whose title bar is on no monitor goes: centred on the primary monitor, no
// larger than it. The reference point is the middle of the top edge, 60 px down at most.
// Monitors are given by their full rectangles (not their work areas).
struct WindowPlacement {
  shell::PhysicalSize size;
  shell::PhysicalPosition position;
  bool operator==(const WindowPlacement&) const = default;
};
// None: the window stays where it is (it is reachable, or there is nowhere to put it).
std::optional<WindowPlacement> ensure_main_window_on_screen(
    shell::PhysicalPosition position, shell::PhysicalSize size,
    std::span<const shell::PhysicalRect> monitors,
    const std::optional<shell::PhysicalRect>& primary);
void ensure_main_window_on_screen(shell::App& app, shell::Window& window);

// Once the web view exists: its features off, its handlers in.
void setup_main_webview(shell::App& app, shell::WebView& view);

enum class NavigationDecision { kAllow, kOpenExternally, kDeny };
NavigationDecision decide_navigation(const url::Url& url);
// Before each top-level navigation of the main window: true lets it load.
bool on_navigation(shell::App& app, const url::Url& url);

enum class NewWindowDecision { kLoadInMainWindow, kOpenExternally, kIgnore };
NewWindowDecision decide_new_window(const url::Url& url);
// A page asks for a new window. None is ever created: a site link loads in the main window,
// another web or mail link opens in the system's default program.
void on_new_window(shell::App& app, const url::Url& url);

// Microphone, camera and notifications, when the asking frame and the page are both trusted.
// A request for several kinds at once is allowed only when each of them is.
shell::PermissionAnswer decide_permission(shell::PermissionKind kind,
                                          std::string_view requesting_uri,
                                          std::string_view page_uri);
// The page is the one view shows; view may be null, the page is then unknown, and so not
// trusted.
shell::PermissionAnswer on_permission_requested(shell::WebView* view,
                                                const shell::PermissionRequest& request);

// An engine's item name, compared in lower case: "copy", "cut", "paste", "selectall".
shell::ContextMenuItemKind context_menu_item_kind(std::string_view name);
// Copy stays; cut, paste and select all only over an editable target; nothing else. The
// indices to remove come highest first, so removing them in turn holds.
shell::ContextMenuReply filter_context_menu(std::span<const shell::ContextMenuItemKind> items,
                                            bool editable_target);
shell::ContextMenuReply on_context_menu(const shell::ContextMenuRequest& request);

// Where the window goes after a failed load: the reconnect URL of a failed https page; none
// for a cancelled load, a local page, plain http and other schemes.
std::optional<std::string> reconnect_target(const shell::LoadFailure& failure);
void on_load_failed(shell::App& app, const shell::LoadFailure& failure);

// The native window follows the web view's own full-screen element.
void on_fullscreen_element_changed(shell::App& app, bool contains_fullscreen_element);

// Close to tray or quit, and the visibility bookkeeping of minimising and restoring.
void on_main_window_event(shell::App& app, shell::WindowEvent& event);

}  // namespace kestrin
