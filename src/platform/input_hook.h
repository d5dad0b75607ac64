#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

// Watching the keyboard and the mouse of the whole desktop, whichever program is in front.
// The watcher only looks: every event still reaches the program it was meant for.
namespace kestrin::platform {

enum class MouseButton : std::uint8_t {
  kLeft,
  kMiddle,
  kRight,
  kFirstSide,   // "back"
  kSecondSide,  // "forward"
  kOther,       // wheel steps and further buttons
};

struct InputEvent {
  enum class Kind : std::uint8_t { kKeyDown, kKeyUp, kButtonDown, kButtonUp };
  Kind kind = Kind::kKeyDown;
  std::uint32_t key = 0;  // key events: the native key number (see code_for_native_key)
  MouseButton button = MouseButton::kOther;  // button events
};

// The two watches of one connection to the desktop. Made and used on one thread.
class InputHooks {
 public:
  virtual ~InputHooks() = default;

  virtual bool keyboard_installed() const = 0;
  virtual bool mouse_installed() const = 0;

  // The native handle of the window in front; 0 when there is none or it cannot be read.
  virtual std::uint64_t foreground_window() = 0;

  // Hands every watched event to on_event, on the calling thread, as long as the connection
  // to the desktop lasts.
  virtual void run(const std::function<void(const InputEvent&)>& on_event) = 0;
};

// Connects to the desktop and installs both watches; null when there is no desktop to connect
// to. A watch that cannot be installed is reported by its *_installed().
std::unique_ptr<InputHooks> install_input_hooks();

// The native key number of a KeyboardEvent.code name ("KeyA"); 0 when the keyboard has no such
// key or the text is no code name.
std::uint32_t native_key_for_code(std::string_view code);
// The KeyboardEvent.code name of a native key number; empty when it has none.
std::string_view code_for_native_key(std::uint32_t native_key);

}  // namespace kestrin::platform
