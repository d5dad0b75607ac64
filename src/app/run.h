#pragma once

#include "shell/notifications.h"

namespace kestrin {

// How the program's notifications reach the desktop: its name, and the desktop entry the
// desktop knows it by (for the icon), on the session bus.
shell::DbusNotificationsOptions program_notifications_options();

// The program from its entry to the end of the process; returns the exit code.
int run(int argc, char** argv);

namespace context {
struct BuildSettings;
}

// run() with the build's settings given: the hosts and key the context is made from.
int run_with_build(int argc, char** argv, const context::BuildSettings& build);

}  // namespace kestrin
