#pragma once

#include "app/commands.h"
#include "base/result.h"
#include "shell/app.h"

namespace kestrin::toast {

// Fills the popup commands (toast_push, toast_list, toast_click, toast_close, toast_hover)
// over the process's popup list. On the main thread, before the first page calls.
void install_toast_routes(shell::App& app, CommandRoutes& routes);

// The start-up step after the main window exists: builds the hidden popups window. When that
// fails it writes "toast window: " and the error to standard error, and popups go out as
// system notifications for the rest of the run; the error is given back for the record.
Result<void> create_popups(shell::App& app);

}  // namespace kestrin::toast
