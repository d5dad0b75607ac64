#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin::shell {

class App;
class Feature;

// Modifier bits of a shortcut.
inline constexpr std::uint32_t kShiftModifier = 1;
inline constexpr std::uint32_t kControlModifier = 2;
inline constexpr std::uint32_t kAltModifier = 4;
inline constexpr std::uint32_t kSuperModifier = 8;

// A key with its modifiers, as the global-shortcut facility registers it.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string code;  // a KeyboardEvent.code name, "KeyA"

  bool operator==(const Shortcut&) const = default;
};

// "Shift+KeyA": the modifiers Shift, Control (or Ctrl), Alt and Super (any case), each at most
// once, then the KeyboardEvent.code name of a key of this keyboard (exact case).
Result<Shortcut> parse_shortcut(std::string_view text);
// The text parse_shortcut reads back into the same shortcut.
std::string shortcut_text(const Shortcut& shortcut);

enum class ShortcutState { kPressed, kReleased };

// Called on the main thread: once when the key goes down (a held key does not repeat it),
// once when it comes up.
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

// System-wide shortcuts: the key works whichever program is in front, and no other program
// sees it while it is registered. Main thread only.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the shortcut is registered already, here or by another program.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Forgets the shortcut and its handler; an error when it was not registered.
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// Puts the desktop's GlobalShortcuts into the managed state when the shell is built:
// app.managed().state<shell::GlobalShortcuts>().
std::unique_ptr<Feature> global_shortcut_feature();

// The platform's facility (src/shell/gtk).
Result<std::unique_ptr<GlobalShortcuts>> create_platform_global_shortcuts(App& app);

}  // namespace kestrin::shell
