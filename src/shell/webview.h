#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "shell/window.h"

namespace kestrin::shell {

enum class PermissionKind {
  kMicrophone,
  kCamera,
  kNotifications,
  kGeolocation,
  kClipboardRead,
  kOther
};
enum class PermissionAnswer { kAllow, kDeny };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::kOther;
  // The URL of the frame that asks. WebKitGTK does not say which frame asked, so this is the
  // page's URL. Camera and microphone requests therefore come only from frames of the top
  // document's origin: the engine refuses other origins unless the page delegates to them (an
  // iframe's allow attribute), and the shell takes such delegations away.
  std::string requesting_url;
  std::string page_url;  // the main frame's URL
};

enum class ContextMenuItemKind { kCopy, kCut, kPaste, kSelectAll, kOther };

struct ContextMenuItem {
  ContextMenuItemKind kind = ContextMenuItemKind::kOther;
  std::string name;  // "copy", "cut", "paste", "selectAll", "openLink", "separator", ...
};

struct ContextMenuRequest {
  std::vector<ContextMenuItem> items;  // as the engine would show them
  bool editable_target = false;        // the menu is for a text field or editable content
};

// What becomes of the menu the engine offers.
struct ContextMenuReply {
  std::vector<std::size_t> remove;  // indices into ContextMenuRequest::items
  bool open_menu = true;            // false: no menu at all
  bool operator==(const ContextMenuReply&) const = default;
};

// A main-frame load that did not complete.
struct LoadFailure {
  std::string url;         // the address that failed to load
  bool cancelled = false;  // stopped on purpose: a newer navigation, a refused one, stop
  std::string message;     // the engine's text for the failure
};

// A main-frame load that came to its end, loaded or failed.
struct NavigationCompleted {
  std::string url;
  bool success = false;
};

enum class MemoryLevel { kNormal, kLow };

// Conveniences a web engine may offer, each with its own switch.
enum class WebViewFeature {
  kPasswordAutosave,
  kGeneralAutofill,
  kZoomControl,
  kStatusBar,
  kPinchZoom,
  kSwipeNavigation,  // touchpad swipes go back and forward in the history
  kBrowserAcceleratorKeys,
  kDevTools,  // the web inspector (right-click "Inspect Element", Ctrl+Shift+I)
};

using PermissionHandler = std::function<PermissionAnswer(const PermissionRequest& request)>;
using ContextMenuHandler = std::function<ContextMenuReply(const ContextMenuRequest& request)>;
using FullscreenHandler = std::function<void(bool fullscreen)>;
using LoadFailedHandler = std::function<void(const LoadFailure& failure)>;
using NavigationCompletedHandler = std::function<void(const NavigationCompleted& completed)>;

// The web view of a window. Like Window, every call may be made from any thread; handlers are
// called on the main thread. Setting a handler replaces the previous one.
//
// The page's visibility follows its window: hidden or minimised, the engine treats the page as
// hidden (rendering stops, timers slow down).
class WebView {
 public:
  virtual ~WebView() = default;

  // Absolute, or relative to the local asset origin.
  virtual Result<void> navigate(std::string_view url) = 0;
  // The main frame's current URL; empty before the first load.
  virtual Result<std::string> url() = 0;
  // Runs script in the main frame; its result and errors are dropped.
  virtual Result<void> evaluate_script(std::string script) = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;

  // Low: the engine keeps as little as it can. WebKitGTK's lever is the cache model of the
  // web context (shared by all web views, so it is low while any web view asks for low), and
  // going low drops the memory caches at once.
  virtual Result<void> set_memory_level(MemoryLevel level) = 0;

  // An error when the engine has no switch for the feature. WebKitGTK has switches for the
  // web inspector and swipe navigation only, both off unless turned on.
  virtual Result<void> set_feature(WebViewFeature feature, bool enabled) = 0;

  // Whether the page is to count as on screen. WebKitGTK already treats the page as hidden
  // while its window is hidden or minimised, so there this changes nothing.
  virtual Result<void> set_page_visible(bool visible) = 0;

  // Without a handler every permission request is refused.
  virtual Result<void> set_permission_handler(PermissionHandler handler) = 0;
  // Without a handler the engine's menu opens unchanged.
  virtual Result<void> set_context_menu_handler(ContextMenuHandler handler) = 0;
  // The page entered or left full screen; the window follows it on its own.
  virtual Result<void> set_fullscreen_handler(FullscreenHandler handler) = 0;
  // Called once the engine has given up the load. With a handler set the engine shows no error
  // page: the handler decides what replaces the failed page.
  virtual Result<void> set_load_failed_handler(LoadFailedHandler handler) = 0;
  virtual Result<void> set_navigation_completed_handler(NavigationCompletedHandler handler) = 0;
};

// A window or navigation URL as a page gives it: absolute, or relative to the local asset
// origin ("index.html?next=..." is kestrin-app://localhost/index.html?next=...).
Result<url::Url> resolve_page_url(std::string_view text);

}  // namespace kestrin::shell
