#include "hook/ptt.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "hook/keys.h"

namespace kestrin::hook {

Result<void> apply_ptt(const PttChoice& choice, bool hook_ok,
                       Guarded<std::optional<shell::Shortcut>>& registered,
                       shell::GlobalShortcuts& shortcuts, HookGlobals& globals,
                       shell::ShortcutHandler handler) {
  {
    auto held = registered.lock();
    if (std::optional<shell::Shortcut> old = std::exchange(*held, std::nullopt)) {
      ignore_failure(shortcuts.unregister_shortcut(*old));
    }
  }
  std::optional<std::string> key;
  if (choice.enabled) key = choice.key;

  if (hook_ok) {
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
  auto done = shortcuts.register_shortcut(*shortcut, std::move(handler));
  if (!done) return done;
  *registered.lock() = std::move(*shortcut);
  return {};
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

void add_key_commands(shell::CommandTable& table, SetKeysBody set_keys) {
  table.add({"set_keys", shell::CommandThread::kMain,
             [set_keys = std::move(set_keys)](shell::Invoke call) {
               auto mute = shell::read_arg(call, "mute", read_key_code);
               if (!mute) return call.reject(mute.error());
               auto deafen = shell::read_arg(call, "deafen", read_key_code);
               if (!deafen) return call.reject(deafen.error());
               if (!set_keys) return call.reject(shell::command_not_available_text(call.command));
               auto running = set_keys(*mute, *deafen);
               if (!running) return call.reject(running.error());
               call.resolve(*running ? "true" : "false");
             }});
}

}  // namespace kestrin::hook
