#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "toast/item.h"
#include "toast/popups.h"

namespace kestrin::toast {

// What the popup commands do; the start-up binds them to the process's popup list.
struct PopupCommandBodies {
  // The word of the push decision: "shown", "front", "dnd" or "native".
  std::function<Result<std::string>(const Item& item)> push;
  std::function<Result<std::string>()> list;  // a JSON array of items
  std::function<Result<void>(const std::string& tag)> click;
  std::function<Result<void>(const std::string& tag)> close;
  std::function<Result<void>(bool on)> hover;
};

// Adds toast_push (argument `item`), toast_list, toast_click and toast_close (`tag`) and
// toast_hover (`on`), all on the main thread. A command without a body answers that it is not
// available.
void add_popup_commands(shell::CommandTable& table, PopupCommandBodies bodies);

// The bodies over a popup list.
PopupCommandBodies popup_command_bodies(Popups& popups);

// Shows, un-minimises and focuses the main window for a popup click; false when it could not
// yet, and the popups then take the plain steps on the window "main".
using ShowMainWindow = std::function<bool()>;

// The popup commands over the process's popup list, which is made on first use with
// show_main_window. On the main thread, before the first page calls.
void install_popup_commands(shell::App& app, shell::CommandTable& table,
                            ShowMainWindow show_main_window);

// The start-up step after the main window exists: builds the hidden popups window. When that
// fails it writes "toast window: " and the error to standard error, and popups go out as
// system notifications for the rest of the run; the error is given back for the record.
Result<void> create_popups(shell::App& app);

}  // namespace kestrin::toast
