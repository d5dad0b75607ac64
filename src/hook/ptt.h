#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "hook/hook.h"
#include "shell/commands.h"
#include "shell/global_shortcut.h"

// The push-to-talk key from the settings, and the mute and deafen keys from the page, turned
// into what the hooks watch; without hooks, the push-to-talk key becomes a global shortcut.
namespace kestrin::hook {

// What push-to-talk reads of the settings.
struct PttChoice {
  bool enabled = false;
  std::string key;
};

// Applies the choice: into the hook globals when the hooks run (hook_ok), else as a global
// shortcut (keyboard keys only) kept in `registered`, where the one registered before is first
// given back. handler is what the fallback shortcut calls. Main thread. At start-up, write a
// failure as "ptt: <text>" to standard error and go on; set_ptt rejects the page's call with
// the text.
Result<void> apply_ptt(const PttChoice& choice, bool hook_ok,
                       Guarded<std::optional<shell::Shortcut>>& registered,
                       shell::GlobalShortcuts& shortcuts, HookGlobals& globals,
                       shell::ShortcutHandler handler);

// The body of the set_keys command ("" for no key): with hooks, the mute and deafen slots take
// the keys (a text neither table knows clears its slot); without, nothing changes. Answers
// hook_ok, the command's JSON boolean.
bool set_keys(bool hook_ok, HookGlobals& globals, std::string_view mute, std::string_view deafen);

// What set_keys does in the running program; the start-up binds it to the hooks.
using SetKeysBody = std::function<Result<bool>(const std::string& mute, const std::string& deafen)>;

// Adds set_keys (main thread): reads the key codes `mute` and `deafen` and answers the body's
// boolean. Without a body the command answers that it is not available.
void add_key_commands(shell::CommandTable& table, SetKeysBody set_keys);

}  // namespace kestrin::hook
