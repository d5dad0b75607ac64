#pragma once

#include <optional>
#include <utility>

#include "app/settings.h"
#include "base/guarded.h"
#include "shell/global_shortcut.h"

namespace kestrin {

// The program's managed app state. The two locks are never held together.
struct State {
  State(Settings initial, bool hooks_running)
      : settings(std::move(initial)), hook_ok(hooks_running) {}

  // The push-to-talk shortcut registered with the global-shortcut facility right now.
  Guarded<std::optional<shell::Shortcut>> ptt_shortcut;
  Guarded<Settings> settings;
  // Both input hooks are in place and their dispatcher runs. Written once, read without a lock.
  const bool hook_ok;
};

}  // namespace kestrin
