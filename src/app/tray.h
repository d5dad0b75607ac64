#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "shell/menu.h"
#include "shell/tray.h"

// The tray icon and its menu: the version line, show/hide, the update action and quit.
namespace kestrin {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kTrayTooltip = "Kestrin";
inline constexpr std::string_view kTrayShowText = "Show / hide Kestrin";
inline constexpr std::string_view kTrayUpdateText = "Check for updates";
inline constexpr std::string_view kTrayQuitText = "Quit";

// "Kestrin v" directly followed by the version.
std::string tray_version_text(std::string_view version);

// What the tray's handlers do; the shell's implementations come from shell_tray_actions.
struct TrayActions {
  std::function<void()> toggle_main_window;
  std::function<void()> update;  // the updater's action for the "update" item
  std::function<void(int code)> exit;
};

TrayActions shell_tray_actions(shell::App& app, std::function<void()> on_tray_update);

// The menu, top to bottom, and the "update" item the updater renames.
struct TrayMenu {
  shell::Menu menu;
  std::shared_ptr<shell::TextMenuItem> update_item;
};
Result<TrayMenu> build_tray_menu(std::string_view version);

void on_tray_menu_event(const TrayActions& actions, std::string_view id);
// Only the release of a left click toggles the window.
void on_tray_icon_event(const TrayActions& actions, const shell::TrayIconEvent& event);

// Builds the menu, hands its "update" item to Upd (which must be registered), then the tray
// icon. A context without a default window icon is a fatal error; any other failure is
// returned. Main thread, once.
Result<void> create_tray(shell::App& app, TrayActions actions);

}  // namespace kestrin
