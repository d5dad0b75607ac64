#include "app/setup.h"

#include <algorithm>
#include <memory>

#include "app/bridge.h"
#include "app/commands.h"
#include "app/deep_links.h"
#include "app/hooks.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/state.h"
#include "app/tray.h"
#include "base/log.h"
#include "platform/paths.h"
#include "toast/commands.h"
#include "updater/upd.h"
#include "updater/updater.h"

namespace kestrin {

std::optional<std::filesystem::path> app_data_dir(const shell::App& app) {
  return platform::app_data_folder(app.context().config.identifier);
}

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

Result<void> setup(shell::App& app, CommandDispatcher& dispatcher) {
  Settings settings = load_settings(app_data_dir(app));

  // Waits for the hook thread's report whether both hooks are in place.
  const bool hook_ok = start_hooks(app);

  app.managed().manage(std::make_unique<Upd>());
  app.managed().manage(std::make_unique<State>(std::move(settings), hook_ok));

  const bool minimized = started_minimized(app.args());
  const std::string start_url = choose_start_url(app);

  install_commands(app, dispatcher);

  if (auto created = create_main_window(app, start_url, minimized, bridge_script()); !created) {
    return created;
  }

  // A popups window that cannot be built leaves notifications to the desktop.
  ignore_failure(toast::create_popups(app));

  if (auto tray =
          create_tray(app, shell_tray_actions(app, [&app] { updater::on_tray_update(app); }));
      !tray) {
    return tray;
  }
  register_deep_links(app);

  if (auto ptt = apply_ptt(app); !ptt) {
    log_line("ptt", ptt.error());
  }

  // Starts nothing in a build that carries no update key.
  updater::start_updater(app);
  return {};
}

}  // namespace kestrin
