// Global shortcuts on X11: a passive grab of the key on the root window. The server then sends
// the key to us alone, whichever window has the focus, for as long as the grab stays.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_hook.h"
#include "shell/app.h"
#include "shell/global_shortcut.h"
#include "shell/gtk/app.h"

namespace kestrin::shell {
namespace gtk {
namespace {

constexpr unsigned int kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kShiftModifier) mask |= ShiftMask;
  if (modifiers & kControlModifier) mask |= ControlMask;
  if (modifiers & kAltModifier) mask |= Mod1Mask;
  if (modifiers & kSuperModifier) mask |= Mod4Mask;
  return mask;
}

std::string x_error_text(Display* display, int code) {
  char message[256] = {};
  XGetErrorText(display, code, message, sizeof(message));
  return os_error_text("key grab", static_cast<std::uint32_t>(code), message);
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(GtkApp& app, GdkDisplay* display)
      : app_(app),
        loop_(app.shared_loop_state()),
        display_(display),
        xdisplay_(gdk_x11_display_get_xdisplay(display)),
        root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))) {
    // The lock keys' modifiers (CapsLock, NumLock, ScrollLock) would make the server see
    // another combination than the one grabbed, so each combination of them is grabbed too.
    unsigned int locks[] = {LockMask, XkbKeysymToModifiers(xdisplay_, XK_Num_Lock),
                            XkbKeysymToModifiers(xdisplay_, XK_Scroll_Lock)};
    lock_variants_ = {0};
    for (const unsigned int lock : locks) {
      if (lock == 0 || (lock & kModifierMask)) continue;
      const std::size_t count = lock_variants_.size();
      for (std::size_t i = 0; i < count; ++i) lock_variants_.push_back(lock_variants_[i] | lock);
    }
    gdk_window_add_filter(root_, &X11GlobalShortcuts::filter, this);
  }

  ~X11GlobalShortcuts() override {
    if (release_poll_ != 0) g_source_remove(release_poll_);
    gdk_window_remove_filter(root_, &X11GlobalShortcuts::filter, this);
    gdk_x11_display_error_trap_push(display_);
    for (const Registration& registration : registrations_) ungrab(registration);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    return app_.run_on_main([&]() -> Result<void> {
      for (const Registration& registration : registrations_) {
        if (registration.shortcut == shortcut) {
          return make_error("the shortcut " + shortcut_text(shortcut) + " is registered already");
        }
      }
      Registration registration{shortcut, std::move(handler),
                                platform::native_key_for_code(shortcut.code),
                                x_modifiers(shortcut.modifiers), false};
      if (registration.keycode == 0) {
        return make_error("\"" + shortcut.code + "\" is not a key code name of this keyboard");
      }
      gdk_x11_display_error_trap_push(display_);
      for (const unsigned int lock : lock_variants_) {
        XGrabKey(xdisplay_, static_cast<int>(registration.keycode), registration.modifiers | lock,
                 GDK_WINDOW_XID(root_), False, GrabModeAsync, GrabModeAsync);
      }
      const int error = gdk_x11_display_error_trap_pop(display_);
      if (error != 0) {
        gdk_x11_display_error_trap_push(display_);
        ungrab(registration);
        gdk_x11_display_error_trap_pop_ignored(display_);
        if (error == BadAccess) {
          return make_error("the shortcut " + shortcut_text(shortcut) +
                            " is taken by another program");
        }
        return make_error(x_error_text(xdisplay_, error));
      }
      registrations_.push_back(std::move(registration));
      return {};
    });
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    return app_.run_on_main([&]() -> Result<void> {
      for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->shortcut != shortcut) continue;
        gdk_x11_display_error_trap_push(display_);
        ungrab(*it);
        gdk_x11_display_error_trap_pop_ignored(display_);
        registrations_.erase(it);
        return {};
      }
      return make_error("the shortcut " + shortcut_text(shortcut) + " is not registered");
    });
  }

 private:
  struct Registration {
    Shortcut shortcut;
    ShortcutHandler handler;
    std::uint32_t keycode;
    unsigned int modifiers;
    bool held;
  };

  void ungrab(const Registration& registration) {
    for (const unsigned int lock : lock_variants_) {
      XUngrabKey(xdisplay_, static_cast<int>(registration.keycode), registration.modifiers | lock,
                 GDK_WINDOW_XID(root_));
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return self->key_event(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  bool key_event(const XKeyEvent& key) {
    const bool pressed = key.type == KeyPress;
    for (Registration& registration : registrations_) {
      if (registration.keycode != key.keycode) continue;
      // A release counts whatever modifiers are still down: they may have come up first.
      if (pressed && (key.state & kModifierMask) != registration.modifiers) continue;
      if (pressed) {
        // The press turned the passive grab into a grab of the whole keyboard, which would keep
        // every other key from the program in front while this one is held. Let it go at once;
        // the release is then watched for in the keyboard's state.
        XUngrabKeyboard(xdisplay_, key.time);
        XFlush(xdisplay_);
        if (release_poll_ == 0) {
          release_poll_ = g_timeout_add(kReleasePollMs, &X11GlobalShortcuts::poll_releases, this);
        }
      }
      if (pressed == registration.held) return true;  // auto-repeat, or a release never pressed
      notify(registration, pressed);
      return true;
    }
    return false;
  }

  void notify(Registration& registration, bool pressed) {
    registration.held = pressed;
    // Copies: the handler may unregister its own shortcut.
    const Shortcut shortcut = registration.shortcut;
    const ShortcutHandler handler = registration.handler;
    if (!handler) return;
    loop_->guarded(
        [&] { handler(shortcut, pressed ? ShortcutState::kPressed : ShortcutState::kReleased); });
  }

  static gboolean poll_releases(gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    char keys[32] = {};
    XQueryKeymap(self->xdisplay_, keys);
    bool any_held = false;
    for (std::size_t i = 0; i < self->registrations_.size(); ++i) {
      Registration& registration = self->registrations_[i];
      if (!registration.held) continue;
      const std::uint32_t code = registration.keycode;
      if (code < 256 && (keys[code / 8] & (1 << (code % 8)))) {
        any_held = true;
        continue;
      }
      self->notify(registration, false);
      // The handler may have changed the list; look again on the next tick.
      any_held = true;
      break;
    }
    if (any_held) return G_SOURCE_CONTINUE;
    self->release_poll_ = 0;
    return G_SOURCE_REMOVE;
  }

  // How often a held shortcut's key is checked for its release.
  static constexpr guint kReleasePollMs = 10;

  GtkApp& app_;
  std::shared_ptr<LoopState> loop_;
  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_;
  std::vector<unsigned int> lock_variants_;
  std::vector<Registration> registrations_;
  guint release_poll_ = 0;
};

}  // namespace
}  // namespace gtk

// Called while the shell is built, on the main thread.
Result<std::unique_ptr<GlobalShortcuts>> create_platform_global_shortcuts(App& app) {
  auto* gtk_app = dynamic_cast<gtk::GtkApp*>(&app);
  if (!gtk_app) return make_error("global shortcuts need the GTK shell");
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    return make_error("global shortcuts need an X11 display");
  }
  std::unique_ptr<GlobalShortcuts> shortcuts =
      std::make_unique<gtk::X11GlobalShortcuts>(*gtk_app, display);
  return shortcuts;
}

}  // namespace kestrin::shell
