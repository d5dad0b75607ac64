#pragma once

#include <string_view>

#include "base/result.h"
#include "hook/hook.h"
#include "shell/global_shortcut.h"

namespace kestrin {
struct State;
namespace shell {
class App;
}
}  // namespace kestrin

// The push-to-talk key from the settings, and the mute and deafen keys from the page, turned
// into what the hooks watch; without hooks, the push-to-talk key becomes a global shortcut.
namespace kestrin::hook {

// Applies pttEnabled and pttKey of the managed State: into the hook globals when the hooks
// run, else as a global shortcut (keyboard keys only). Main thread; needs the managed State
// and shell::GlobalShortcuts. At start-up, write a failure as "ptt: <text>" to standard error
// and go on; set_ptt rejects the page's call with the text.
Result<void> apply_ptt(shell::App& app);
// The same on given parts; handler is what the fallback shortcut calls.
Result<void> apply_ptt(State& state, shell::GlobalShortcuts& shortcuts, HookGlobals& globals,
                       shell::ShortcutHandler handler);

// The fallback shortcut's handler: its press and release become kestrin-ptt events.
void ptt_shortcut_handler(shell::App& app, const shell::Shortcut& shortcut,
                          shell::ShortcutState state);

// The body of the set_keys command ("" for no key): with hooks, the mute and deafen slots take
// the keys (a text neither table knows clears its slot); without, nothing changes. Answers
// hook_ok, the command's JSON boolean.
bool set_keys(shell::App& app, std::string_view mute, std::string_view deafen);
bool set_keys(bool hook_ok, HookGlobals& globals, std::string_view mute, std::string_view deafen);

}  // namespace kestrin::hook
