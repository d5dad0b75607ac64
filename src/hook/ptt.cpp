#include "hook/ptt.h"

#include <optional>
#include <string>
#include <utility>

#include "app/state.h"
#include "hook/keys.h"
#include "shell/app.h"

namespace kestrin::hook {

Result<void> apply_ptt(State& state, shell::GlobalShortcuts& shortcuts, HookGlobals& globals,
                       shell::ShortcutHandler handler) {
  {
    auto registered = state.ptt_shortcut.lock();
    if (std::optional<shell::Shortcut> old = std::exchange(*registered, std::nullopt)) {
      (void)shortcuts.unregister_shortcut(*old);
    }
  }
  std::optional<std::string> key;
  {
    auto settings = state.settings.lock();
    if (settings->pttEnabled) key = settings->pttKey;
  }

  if (state.hook_ok) {
    globals.ptt_down.store(false);
    if (!key) {
      globals.ptt_vk.store(0);
      globals.ptt_mouse.store(0);
      return {};
    }
    if (const auto button = mouse_button_code(*key)) {
      globals.ptt_vk.store(0);
      globals.ptt_mouse.store(*button);
      return {};
    }
    if (const auto vk = key_code_to_vk(*key)) {
      globals.ptt_mouse.store(0);
      globals.ptt_vk.store(*vk);
      return {};
    }
    return make_error("unsupported key " + *key);  // the key applied before stays in force
  }

  if (!key) return {};
  if (key->starts_with("Mouse")) {
    return make_error("mouse buttons need the keyboard/mouse hook, which could not start");
  }
  auto shortcut = shell::parse_shortcut(*key);
  if (!shortcut) return make_error("bad key " + *key + ": " + shortcut.error());
  auto registered = shortcuts.register_shortcut(*shortcut, std::move(handler));
  if (!registered) return registered;
  *state.ptt_shortcut.lock() = std::move(*shortcut);
  return {};
}

Result<void> apply_ptt(shell::App& app) {
  State& state = app.managed().state<State>();
  auto& shortcuts = app.managed().state<shell::GlobalShortcuts>();
  return apply_ptt(state, shortcuts, hook_globals(),
                   [&app](const shell::Shortcut& shortcut, shell::ShortcutState pressed) {
                     ptt_shortcut_handler(app, shortcut, pressed);
                   });
}

void ptt_shortcut_handler(shell::App& app, const shell::Shortcut& /*shortcut*/,
                          shell::ShortcutState state) {
  emit_ptt(app, state == shell::ShortcutState::kPressed);
}

bool set_keys(bool hook_ok, HookGlobals& globals, std::string_view mute, std::string_view deafen) {
  if (!hook_ok) return false;
  const std::string_view keys[] = {mute, deafen};
  for (std::size_t slot = 0; slot < 2; ++slot) {
    globals.slot_down[slot].store(false);
    globals.slot_mouse[slot].store(mouse_button_code(keys[slot]).value_or(0));
    globals.slot_vk[slot].store(key_code_to_vk(keys[slot]).value_or(0));
  }
  return true;
}

bool set_keys(shell::App& app, std::string_view mute, std::string_view deafen) {
  return set_keys(app.managed().state<State>().hook_ok, hook_globals(), mute, deafen);
}

}  // namespace kestrin::hook
