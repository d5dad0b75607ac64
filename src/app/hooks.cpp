/*
 * Ties the push-to-talk hooks to the app's managed records. The hooks object is created on first
 * use and shared by start_hooks, apply_ptt and set_keys; start_hooks has to run before hook_ok can
 * be known, and the other two pass that flag on.
 */
#include "app/hooks.h"

#include <atomic>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/state.h"
#include "hook/ptt.h"
#include "shell/global_shortcut.h"

namespace kestrin {

hook::Hooks& program_hooks(shell::App& app) {
  auto& managed = app.managed();
  if (auto* hooks = managed.try_state<hook::Hooks>()) return *hooks;
  std::atomic<std::uint64_t>& main_window = main_window_handle(app);
  // The handle is read anew at each query, so hooks made before the main window still see its
  // handle once creation stores it.
  managed.manage(std::make_unique<hook::Hooks>(hook::MainWindowSource{
      std::string(kMainWindowLabel),
      [&main_window] { return main_window.load(std::memory_order_acquire); }}));
  return managed.state<hook::Hooks>();
}

bool start_hooks(shell::App& app) { return program_hooks(app).start(app); }

Result<void> apply_ptt(shell::App& app) {
  State& state = app.managed().state<State>();
  auto& shortcuts = app.managed().state<shell::GlobalShortcuts>();
  hook::Hooks& hooks = program_hooks(app);
  hook::PttChoice choice;
  {
    // The choice is copied out so that the settings lock is released before shortcuts or hooks are
    // touched.
    auto settings = state.settings.lock();
    choice = {settings->pttEnabled, settings->pttKey};
  }
  return hook::apply_ptt(choice, state.hook_ok, state.ptt_shortcut, shortcuts, hooks.globals(),
                         [&app, &hooks](const shell::Shortcut&, shell::ShortcutState pressed) {
                           hooks.emit_ptt(app, pressed == shell::ShortcutState::kPressed);
                         });
}

bool set_keys(shell::App& app, std::string_view mute, std::string_view deafen) {
  return hook::set_keys(app.managed().state<State>().hook_ok, program_hooks(app).globals(), mute,
                        deafen);
}

}  // namespace kestrin
