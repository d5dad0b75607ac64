#pragma once

#include <string_view>

#include "base/result.h"
#include "hook/hook.h"
#include "shell/app.h"

// The push-to-talk hooks over the program's main window and settings.
namespace kestrin {

// The program's hooks, kept in the managed state and made on first use (not started) over the
// main window: its label and the handle its creation records.
hook::Hooks& program_hooks(shell::App& app);

// A step of start-up, on the main thread: starts the hooks' threads and waits for the hook
// thread's report. The result is hook_ok.
bool start_hooks(shell::App& app);

// Applies pttEnabled and pttKey of the managed State through the hooks, or as a global
// shortcut without them. Main thread; needs the managed State and shell::GlobalShortcuts.
Result<void> apply_ptt(shell::App& app);

// set_keys over the managed State's hook_ok.
bool set_keys(shell::App& app, std::string_view mute, std::string_view deafen);

}  // namespace kestrin
