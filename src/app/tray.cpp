#include "app/tray.h"

#include <utility>

#include "app/visibility.h"
#include "base/fatal.h"
#include "updater/upd.h"

namespace kestrin {

std::string tray_version_text(std::string_view version) {
  return "Kestrin v" + std::string(version);
}

TrayActions shell_tray_actions(shell::App& app, std::function<void()> on_tray_update) {
  return TrayActions{
      [&app] { toggle_main_window(app); },
      std::move(on_tray_update),
      [&app](int code) { app.exit(code); },
  };
}

Result<TrayMenu> build_tray_menu(std::string_view version) {
  auto show = shell::TextMenuItem::create("show", std::string(kTrayShowText), true);
  if (!show) return std::move(show).take_error();
  auto quit = shell::TextMenuItem::create("quit", std::string(kTrayQuitText), true);
  if (!quit) return std::move(quit).take_error();
  auto ver = shell::TextMenuItem::create("ver", tray_version_text(version), false);
  if (!ver) return std::move(ver).take_error();
  auto update = shell::TextMenuItem::create("update", std::string(kTrayUpdateText), true);
  if (!update) return std::move(update).take_error();

  auto menu = shell::build_menu({*ver, shell::MenuSeparator{}, *show, *update, *quit});
  if (!menu) return std::move(menu).take_error();
  return TrayMenu{std::move(*menu), *update};
}

void on_tray_menu_event(const TrayActions& actions, std::string_view id) {
  if (id == "update") {
    if (actions.update) actions.update();
  } else if (id == "show") {
    if (actions.toggle_main_window) actions.toggle_main_window();
  } else if (id == "quit") {
    if (actions.exit) actions.exit(0);
  }
}

void on_tray_icon_event(const TrayActions& actions, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayEventKind::kClick && event.button == shell::MouseButton::kLeft &&
      event.state == shell::MouseButtonState::kUp && actions.toggle_main_window) {
    actions.toggle_main_window();
  }
}

Result<void> create_tray(shell::App& app, TrayActions actions) {
  auto built = build_tray_menu(app.context().config.version);
  if (!built) return std::move(built).take_error();

  *app.managed().state<Upd>().tray_item.lock() = built->update_item;

  const auto& icon = app.context().default_window_icon;
  if (!icon) fatal("tray: the program was built without its default window icon");

  auto shared = std::make_shared<TrayActions>(std::move(actions));
  shell::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.icon = *icon;
  options.title = app.context().config.product_name;
  options.tooltip = std::string(kTrayTooltip);
  options.menu = std::move(built->menu);
  options.menu_on_left_click = false;
  options.on_menu_event = [shared](const std::string& id) { on_tray_menu_event(*shared, id); };
  options.on_icon_event = [shared](const shell::TrayIconEvent& event) {
    on_tray_icon_event(*shared, event);
  };
  return shell::build_tray_icon(app, std::move(options));
}

}  // namespace kestrin
