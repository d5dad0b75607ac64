#pragma once

#include "shell/app.h"

namespace kestrin {

// Fills the dispatcher's routes with the bodies of the subsystems that stand: capture and the
// push-to-talk keys. On the main thread, before the first page calls.
void install_command_routes(shell::App& app);

}  // namespace kestrin
