#include "shell/gtk/window.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "shell/gtk/app.h"
#include "shell/gtk/media_delegation.h"
#include "shell/gtk/monitors.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::gtk {
namespace {

// The one size the window manager lets a window of fixed size have.
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

GdkRGBA to_gdk(Rgba color) {
  return {color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

// Locale-independent, as the CSS parser reads it.
std::string css_color(Rgba color) {
  std::array<char, 32> alpha{};
  const auto end = std::to_chars(alpha.data(), alpha.data() + alpha.size(), color.alpha / 255.0,
                                 std::chars_format::fixed, 4)
                       .ptr;
  return "rgba(" + std::to_string(color.red) + "," + std::to_string(color.green) + "," +
         std::to_string(color.blue) + "," + std::string(alpha.data(), end) + ")";
}

std::string_view action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "selectAll";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "pasteAsPlainText";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return "openLink";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return "openLinkInNewWindow";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return "saveLinkAs";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "copyLinkToClipboard";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      return "openImageInNewWindow";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      return "saveImageAs";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return "copyImage";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return "copyImageLink";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      return "openFrameInNewWindow";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return "back";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return "forward";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return "stop";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return "reload";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return "spellingSuggestion";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return "ignoreSpelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return "addToDictionary";
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return "inspectElement";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return "emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return "inputMethods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      return "unicode";
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM:
      return "custom";
    default:
      return "other";
  }
}

ContextMenuItem describe(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item))
    return {ContextMenuItemKind::kOther, "separator"};
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  ContextMenuItemKind kind = ContextMenuItemKind::kOther;
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      kind = ContextMenuItemKind::kCopy;
      break;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      kind = ContextMenuItemKind::kCut;
      break;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      kind = ContextMenuItemKind::kPaste;
      break;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      kind = ContextMenuItemKind::kSelectAll;
      break;
    default:
      break;
  }
  return {kind, std::string(action_name(action))};
}

std::vector<PermissionKind> permission_kinds(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Screen sharing goes through the program's own capture, never the page's.
    if (webkit_user_media_permission_is_for_display_device(media)) return {PermissionKind::kOther};
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::kMicrophone);
    }
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::kCamera);
    }
    if (kinds.empty()) kinds.push_back(PermissionKind::kOther);
    return kinds;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {PermissionKind::kNotifications};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::kGeolocation};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::kClipboardRead};
  return {PermissionKind::kOther};
}

bool is_cancellation(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

std::string text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

template <class Body>
auto ShellWindow::call(Body&& body) {
  using Answer = std::invoke_result_t<Body&>;
  return app_.run_on_main([&]() -> Answer {
    if (!window_) return make_error("window `" + label_ + "`: the window was destroyed");
    return body();
  });
}

// ---- web view -------------------------------------------------------------------------

// The engine's signals. Each runs program code through the loop's guard, so a fatal error
// stops the loop instead of unwinding through the engine.
struct ShellWebView::Signals {
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    // Navigation decisions come for subframes too and do not say which frame navigates; the
    // response of a main-frame load is the first point that does.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    auto* self = static_cast<ShellWebView*>(data);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    bool allowed = false;
    self->window_.app().loop_state().guarded([&] { allowed = self->guard_allows(uri); });
    if (allowed) return FALSE;  // the engine's own decision: show, or download
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ShellWebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->load_guarded_ = false;
      self->load_refused_ = false;
      self->load_failed_now_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      NavigationCompleted completed{text_or_empty(webkit_web_view_get_uri(view)),
                                    !self->load_failed_now_};
      self->later([completed](ShellWebView& web) {
        if (web.navigation_completed_) web.navigation_completed_(completed);
      });
    }
  }

  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                              gpointer data) {
    auto* self = static_cast<ShellWebView*>(data);
    self->load_failed_now_ = true;
    bool cancelled = is_cancellation(error);
    // A load that failed before its response (no such host, a scheme the engine cannot show)
    // was never put to the guard: a refused one was not ours to load, so it is no failure.
    if (!cancelled && !self->load_guarded_) {
      bool allowed = false;
      self->window_.app().loop_state().guarded([&] { allowed = self->guard_allows(uri); });
      cancelled = !allowed;
    }
    cancelled = cancelled || self->load_refused_;
    LoadFailure failure{text_or_empty(uri), cancelled, error ? error->message : ""};
    // After the signal, so that a navigation the handler starts replaces the error page.
    self->later([failure](ShellWebView& web) {
      if (web.load_failed_) web.load_failed_(failure);
    });
    // TRUE: no error page. A handler decides what replaces the failed page; the engine's error
    // page would otherwise commit after the handler's navigation and stay.
    return (cancelled || self->load_failed_) ? TRUE : FALSE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<ShellWebView*>(data);
    auto parsed = url::parse(
        text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
    if (parsed) {
      self->later([url = std::move(*parsed)](ShellWebView& web) {
        if (web.new_window_) web.new_window_(url);
      });
    }
    return nullptr;  // never a window of the engine's
  }

  static gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                     gpointer data) {
    auto* self = static_cast<ShellWebView*>(data);
    bool allowed = false;
    self->window_.app().loop_state().guarded([&] {
      if (!self->permission_) return;
      const std::string page = text_or_empty(webkit_web_view_get_uri(view));
      const auto kinds = permission_kinds(request);
      allowed = std::all_of(kinds.begin(), kinds.end(), [&](PermissionKind kind) {
        return self->permission_(PermissionRequest{kind, page, page}) == PermissionAnswer::kAllow;
      });
    });
    if (allowed) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                               WebKitHitTestResult* hit, gpointer data) {
    auto* self = static_cast<ShellWebView*>(data);
    if (!self->context_menu_) return FALSE;
    ContextMenuRequest request;
    request.editable_target = webkit_hit_test_result_context_is_editable(hit);
    std::vector<WebKitContextMenuItem*> items;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      items.push_back(item);
      request.items.push_back(describe(item));
    }
    std::optional<ContextMenuReply> reply;
    self->window_.app().loop_state().guarded([&] { reply = self->context_menu_(request); });
    if (!reply) return TRUE;

    std::vector<bool> removed(items.size(), false);
    for (std::size_t index : reply->remove) {
      if (index < removed.size()) removed[index] = true;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (removed[i]) webkit_context_menu_remove(menu, items[i]);
    }
    return !reply->open_menu || webkit_context_menu_get_n_items(menu) == 0;
  }

  static gboolean fullscreen_changed(ShellWebView* self, bool fullscreen) {
    self->window_.app().loop_state().guarded([&] {
      if (self->fullscreen_) self->fullscreen_(fullscreen);
    });
    return FALSE;  // the engine puts the window itself into full screen and out of it
  }
  static gboolean enter_fullscreen(WebKitWebView*, gpointer data) {
    return fullscreen_changed(static_cast<ShellWebView*>(data), true);
  }
  static gboolean leave_fullscreen(WebKitWebView*, gpointer data) {
    return fullscreen_changed(static_cast<ShellWebView*>(data), false);
  }
};

void ShellWebView::attach(WebKitWebView* view, GObjectPtr<WebKitUserContentManager> user_content,
                          NavigationGuard guard, NewWindowHandler new_window) {
  view_ = view;
  user_content_ = std::move(user_content);
  guard_ = std::move(guard);
  new_window_ = std::move(new_window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(Signals::load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(Signals::load_failed), this);
  g_signal_connect(view, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(Signals::permission_request), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(Signals::context_menu), this);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(Signals::enter_fullscreen), this);
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(Signals::leave_fullscreen), this);
}

void ShellWebView::detach() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

bool ShellWebView::guard_allows(const char* uri) {
  if (load_guarded_) return !load_refused_;
  load_guarded_ = true;
  if (!guard_) return true;
  auto parsed = url::parse(text_or_empty(uri));
  load_refused_ = !(parsed && guard_(*parsed));
  return !load_refused_;
}

void ShellWebView::later(std::function<void(ShellWebView&)> step) {
  std::weak_ptr<ShellWindow> owner = window_.weak_from_this();
  window_.app()
      .post([owner, step = std::move(step)] {
        if (auto window = owner.lock(); window && window->native()) {
          step(static_cast<ShellWebView&>(window->webview()));
        }
      })
      .ok();
}

Result<void> ShellWebView::navigate(std::string_view url) {
  auto page = resolve_page_url(url);
  if (!page) return make_error("navigate: " + page.error());
  return window_.call([&]() -> Result<void> {
    webkit_web_view_load_uri(view_, page->href().c_str());
    return {};
  });
}

Result<std::string> ShellWebView::url() {
  return window_.call(
      [&]() -> Result<std::string> { return text_or_empty(webkit_web_view_get_uri(view_)); });
}

Result<void> ShellWebView::evaluate_script(std::string script) {
  return window_.call([&]() -> Result<void> {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

Result<void> ShellWebView::set_background_color(Rgba color) {
  return window_.call([&]() -> Result<void> {
    const GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
  });
}

Result<void> ShellWebView::set_memory_level(MemoryLevel level) {
  return window_.call([&]() -> Result<void> {
    memory_level_ = level;
    window_.app().update_memory_level();
    return {};
  });
}

Result<void> ShellWebView::set_feature(WebViewFeature feature, bool enabled) {
  switch (feature) {
    case WebViewFeature::kDevTools:
      return window_.call([&]() -> Result<void> {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled);
        return {};
      });
    case WebViewFeature::kSwipeNavigation:
      return window_.call([&]() -> Result<void> {
        webkit_settings_set_enable_back_forward_navigation_gestures(
            webkit_web_view_get_settings(view_), enabled);
        return {};
      });
    default:
      // Password autosave, autofill, zoom control, status bar, pinch zoom and the browser's
      // accelerator keys have no switch in this engine.
      return make_error("web view: not offered by this engine");
  }
}

// The engine follows the window's own visibility.
Result<void> ShellWebView::set_page_visible(bool /*visible*/) { return {}; }

template <class Handler>
static Result<void> replace_handler(ShellWindow& window, Handler& slot, Handler handler) {
  return window.call([&]() -> Result<void> {
    slot = std::move(handler);
    return {};
  });
}

Result<void> ShellWebView::set_permission_handler(PermissionHandler handler) {
  return replace_handler(window_, permission_, std::move(handler));
}
Result<void> ShellWebView::set_context_menu_handler(ContextMenuHandler handler) {
  return replace_handler(window_, context_menu_, std::move(handler));
}
Result<void> ShellWebView::set_fullscreen_handler(FullscreenHandler handler) {
  return replace_handler(window_, fullscreen_, std::move(handler));
}
Result<void> ShellWebView::set_load_failed_handler(LoadFailedHandler handler) {
  return replace_handler(window_, load_failed_, std::move(handler));
}
Result<void> ShellWebView::set_navigation_completed_handler(NavigationCompletedHandler handler) {
  return replace_handler(window_, navigation_completed_, std::move(handler));
}

// ---- window ---------------------------------------------------------------------------

struct ShellWindow::Signals {
  static ShellWindow* of(gpointer data) { return static_cast<ShellWindow*>(data); }

  static void emit_guarded(ShellWindow* self, WindowEvent& event) {
    self->app_.loop_state().guarded([&] { self->emit(event); });
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEventKind::kCloseRequested);
    emit_guarded(of(data), event);
    return event.close_prevented() ? TRUE : FALSE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    ShellWindow* self = of(data);
    self->app_.loop_state().guarded([&] { self->destroyed(); });
  }

  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEventKind::kFocused);
    emit_guarded(of(data), event);
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEventKind::kUnfocused);
    emit_guarded(of(data), event);
    return FALSE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    ShellWindow* self = of(data);
    const std::int32_t scale = self->scale();
    const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, configure->width * scale)),
                            static_cast<std::uint32_t>(std::max(0, configure->height * scale))};
    if (auto position = self->read_outer_position();
        position && *position != self->last_position_) {
      self->last_position_ = *position;
      WindowEvent moved(WindowEventKind::kMoved);
      moved.position = *position;
      emit_guarded(self, moved);
    }
    if (size != self->last_size_) {
      self->last_size_ = size;
      WindowEvent resized(WindowEventKind::kResized);
      resized.size = size;
      emit_guarded(self, resized);
    }
    return FALSE;
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    ShellWindow* self = of(data);
    if (state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      const bool minimized = state->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
      WindowEvent changed(minimized ? WindowEventKind::kMinimized : WindowEventKind::kRestored);
      emit_guarded(self, changed);
      // Listeners that watch sizes only see minimising and restoring too.
      WindowEvent resized(WindowEventKind::kResized);
      resized.size = self->read_inner_size();
      emit_guarded(self, resized);
    }
    return FALSE;
  }

  static void shown(GtkWidget*, gpointer data) {
    WindowEvent event(WindowEventKind::kShown);
    emit_guarded(of(data), event);
  }

  static void hidden(GtkWidget*, gpointer data) {
    WindowEvent event(WindowEventKind::kHidden);
    emit_guarded(of(data), event);
  }
};

ShellWindow::ShellWindow(GtkApp& app, std::string label, bool resizable)
    : app_(app), label_(std::move(label)), resizable_(resizable) {}

ShellWindow::~ShellWindow() { discard(); }

void ShellWindow::discard() {
  if (!window_) return;
  webview_.detach();
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* widget = GTK_WIDGET(window_);
  window_ = nullptr;
  gtk_widget_destroy(widget);
}

Result<std::shared_ptr<ShellWindow>> ShellWindow::create(GtkApp& app, WindowOptions options) {
  auto page = resolve_page_url(options.url);
  if (!page) return make_error("window `" + options.label + "`: " + page.error());
  std::shared_ptr<ShellWindow> self(new ShellWindow(app, options.label, options.resizable));

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  self->window_ = window;
  gtk_window_set_title(window, options.title.c_str());
  if (options.dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  // GTK sizes a window that is not resizable to its content's natural size, which for a web
  // view is the page's height: such a window could grow but never shrink. A fixed size is
  // told to the window manager as equal minimum and maximum sizes instead.
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_deletable(window, options.closable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  gtk_window_set_accept_focus(window, options.focusable);
  gtk_window_set_focus_on_map(window, options.focusable);
  if (options.notification) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  const int width = static_cast<int>(std::max<std::uint32_t>(1, options.inner_size.width));
  const int height = static_cast<int>(std::max<std::uint32_t>(1, options.inner_size.height));
  gtk_window_set_default_size(window, width, height);
  if (!options.resizable) {
    fix_size(window, width, height);
  } else if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  GObjectPtr<WebKitUserContentManager> user_content(webkit_user_content_manager_new());
  add_media_delegation_guard(user_content.get());
  if (!options.initialization_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        options.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(user_content.get(), script);
    webkit_user_script_unref(script);
  }
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // Calls need the camera, the microphone and WebRTC, which the engine has off by default.
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
  webkit_settings_set_enable_webrtc(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                            "user-content-manager", user_content.get(), "settings",
                                            settings.get(), nullptr));
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  self->webview_.attach(view, std::move(user_content), std::move(options.navigation_guard),
                        std::move(options.new_window_handler));

  if (options.transparent) {
    if (auto set = self->apply_window_background({0, 0, 0, 0}); !set)
      return std::move(set).take_error();
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (options.background) {
    if (auto set = self->apply_window_background(*options.background); !set) {
      return std::move(set).take_error();
    }
    const GdkRGBA rgba = to_gdk(*options.background);
    webkit_web_view_set_background_color(view, &rgba);
  }

  g_signal_connect(widget, "delete-event", G_CALLBACK(Signals::delete_event), self.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(Signals::destroy), self.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(Signals::focus_in), self.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(Signals::focus_out), self.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(Signals::configure), self.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(Signals::window_state), self.get());
  g_signal_connect(widget, "show", G_CALLBACK(Signals::shown), self.get());
  g_signal_connect(widget, "hide", G_CALLBACK(Signals::hidden), self.get());

  // Realized, the window has its native handle before it is first shown.
  gtk_widget_realize(widget);
  app.register_window(self);
  app.window_created(*self);
  webkit_web_view_load_uri(view, page->href().c_str());
  if (options.visible) gtk_widget_show(widget);
  return self;
}

void ShellWindow::destroyed() {
  auto keep = shared_from_this();  // the application lets go of it below
  WindowEvent event(WindowEventKind::kDestroyed);
  emit(event);
  webview_.detach();
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  app_.forget_window(label_);
  app_.update_memory_level();
}

void ShellWindow::emit(WindowEvent& event) {
  // A listener may add listeners.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(event);
}

std::int32_t ShellWindow::scale() const {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Result<PhysicalPosition> ShellWindow::read_outer_position() const {
  const std::int32_t factor = scale();
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    return PhysicalPosition{frame.x * factor, frame.y * factor};
  }
  // Not on screen: where the window will be placed.
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  return PhysicalPosition{x * factor, y * factor};
}

PhysicalSize ShellWindow::read_inner_size() const {
  const std::int32_t factor = scale();
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {static_cast<std::uint32_t>(std::max(0, width * factor)),
          static_cast<std::uint32_t>(std::max(0, height * factor))};
}

Result<void> ShellWindow::apply_window_background(Rgba color) {
  if (!background_css_) {
    background_css_.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(background_css_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: " + css_color(color) + "; }";
  GError* raw_error = nullptr;
  if (!gtk_css_provider_load_from_data(background_css_.get(), css.c_str(),
                                       static_cast<gssize>(css.size()), &raw_error)) {
    GErrorPtr error(raw_error);
    return make_error("window background: " + std::string(error ? error->message : "rejected"));
  }
  return {};
}

Result<std::uint64_t> ShellWindow::native_handle() {
  return call([&]() -> Result<std::uint64_t> {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!native || !GDK_IS_X11_WINDOW(native)) {
      return make_error("native handle: the window has no X11 window");
    }
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(native));
  });
}

Result<void> ShellWindow::show() {
  return call([&]() -> Result<void> {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> ShellWindow::hide() {
  return call([&]() -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> ShellWindow::unminimize() {
  return call([&]() -> Result<void> {
    gtk_window_deiconify(window_);
    return {};
  });
}

Result<void> ShellWindow::set_focus() {
  return call([&]() -> Result<void> {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gtk_widget_get_visible(GTK_WIDGET(window_)) || !native) {
      return make_error("set focus: the window is hidden");
    }
    // The window manager honours a focus request that carries a current time stamp.
    const guint32 time =
        GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window_, time);
    return {};
  });
}

Result<bool> ShellWindow::is_visible() {
  return call([&]() -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0; });
}

static GdkWindowState window_state_of(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  return native ? gdk_window_get_state(native) : GdkWindowState{};
}

Result<bool> ShellWindow::is_minimized() {
  return call([&]() -> Result<bool> {
    return (window_state_of(window_) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> ShellWindow::is_focused() {
  return call([&]() -> Result<bool> { return gtk_window_has_toplevel_focus(window_) != 0; });
}

Result<bool> ShellWindow::is_maximized() {
  return call([&]() -> Result<bool> { return gtk_window_is_maximized(window_) != 0; });
}

Result<bool> ShellWindow::is_fullscreen() {
  return call([&]() -> Result<bool> {
    return (window_state_of(window_) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

Result<bool> ShellWindow::is_decorated() {
  return call([&]() -> Result<bool> { return gtk_window_get_decorated(window_) != 0; });
}

Result<void> ShellWindow::set_maximized(bool maximized) {
  return call([&]() -> Result<void> {
    if (maximized) {
      gtk_window_maximize(window_);
    } else {
      gtk_window_unmaximize(window_);
    }
    return {};
  });
}

Result<void> ShellWindow::set_fullscreen(bool fullscreen) {
  return call([&]() -> Result<void> {
    if (fullscreen) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
    return {};
  });
}

Result<void> ShellWindow::set_decorations(bool decorations) {
  return call([&]() -> Result<void> {
    gtk_window_set_decorated(window_, decorations);
    return {};
  });
}

Result<PhysicalPosition> ShellWindow::outer_position() {
  return call([&] { return read_outer_position(); });
}

Result<PhysicalSize> ShellWindow::outer_size() {
  return call([&]() -> Result<PhysicalSize> {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (native && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      const std::int32_t factor = scale();
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width * factor)),
                          static_cast<std::uint32_t>(std::max(0, frame.height * factor))};
    }
    // The frame is the window manager's, and known only once the window is on screen.
    return read_inner_size();
  });
}

Result<PhysicalSize> ShellWindow::inner_size() {
  return call([&]() -> Result<PhysicalSize> { return read_inner_size(); });
}

Result<void> ShellWindow::set_outer_position(PhysicalPosition position) {
  return call([&]() -> Result<void> {
    const std::int32_t factor = scale();
    gtk_window_move(window_, position.x / factor, position.y / factor);
    return {};
  });
}

Result<void> ShellWindow::set_inner_size(PhysicalSize size) {
  return call([&]() -> Result<void> {
    const auto factor = static_cast<std::uint32_t>(scale());
    const int width = static_cast<int>(std::clamp<std::uint32_t>(size.width / factor, 1, G_MAXINT));
    const int height =
        static_cast<int>(std::clamp<std::uint32_t>(size.height / factor, 1, G_MAXINT));
    if (!resizable_) fix_size(window_, width, height);
    gtk_window_resize(window_, width, height);
    return {};
  });
}

Result<double> ShellWindow::scale_factor() {
  return call([&]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<std::optional<Monitor>> ShellWindow::current_monitor() {
  return call([&]() -> Result<std::optional<Monitor>> {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!native) return std::optional<Monitor>();
    return monitor_of(native);
  });
}

Result<void> ShellWindow::set_background_color(Rgba color) {
  return call([&]() -> Result<void> {
    if (auto set = apply_window_background(color); !set) return set;
    const GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(webview_.native(), &rgba);
    return {};
  });
}

Result<void> ShellWindow::set_shape(std::optional<std::vector<PhysicalRect>> area) {
  return call([&]() -> Result<void> {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!native || !GDK_IS_X11_WINDOW(native)) {
      return make_error("window shape: the window has no X11 window");
    }
    Display* display = GDK_WINDOW_XDISPLAY(native);
    const ::Window xid = GDK_WINDOW_XID(native);
    if (!area) {
      for (int kind : {ShapeBounding, ShapeInput}) {
        XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
      }
      return {};
    }
    // The X window counts in physical pixels; X rectangles in 16 bits.
    auto edge = [](std::int64_t value) {
      return static_cast<int>(std::clamp<std::int64_t>(value, -32768, 32767));
    };
    cairo_region_t* region = cairo_region_create();
    for (const PhysicalRect& rect : *area) {
      const std::int64_t x = rect.position.x, y = rect.position.y;
      const int left = edge(x), top = edge(y);
      const int right = edge(x + rect.size.width), bottom = edge(y + rect.size.height);
      if (right <= left || bottom <= top) continue;
      const cairo_rectangle_int_t box{left, top, right - left, bottom - top};
      cairo_region_union_rectangle(region, &box);
    }
    if (const cairo_status_t status = cairo_region_status(region); status != CAIRO_STATUS_SUCCESS) {
      cairo_region_destroy(region);
      return make_error(os_error_text("window shape", static_cast<std::uint32_t>(status),
                                      cairo_status_to_string(status)));
    }
    // Set on the X window alone: the toolkit would stop drawing a window whose shape it knows
    // to be empty, and the engine then shows a stale frame when the shape opens.
    const int count = cairo_region_num_rectangles(region);
    std::vector<XRectangle> rectangles;
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      rectangles.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                            static_cast<unsigned short>(r.width),
                            static_cast<unsigned short>(r.height)});
    }
    cairo_region_destroy(region);
    // No background fill: what the shape uncovers stays as it was until the window draws it.
    XSetWindowBackgroundPixmap(display, xid, None);
    for (int kind : {ShapeBounding, ShapeInput}) {
      XShapeCombineRectangles(display, xid, kind, 0, 0, rectangles.data(), count, ShapeSet,
                              YXBanded);
    }
    return {};
  });
}

Result<void> ShellWindow::add_event_listener(WindowEventListener listener) {
  return call([&]() -> Result<void> {
    listeners_.push_back(std::move(listener));
    return {};
  });
}

// ---- native access ----------------------------------------------------------------------

GtkWindow* native_window(Window& window) {
  auto* shell = dynamic_cast<ShellWindow*>(&window);
  return shell ? shell->native() : nullptr;
}

WebKitWebView* native_web_view(WebView& view) {
  auto* shell = dynamic_cast<ShellWebView*>(&view);
  return shell ? shell->native() : nullptr;
}

WebKitUserContentManager* native_user_content_manager(WebView& view) {
  auto* shell = dynamic_cast<ShellWebView*>(&view);
  return shell && shell->native() ? shell->user_content() : nullptr;
}

}  // namespace kestrin::shell::gtk
