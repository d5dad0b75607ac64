#include "platform/paths.h"
#include "shell/app.h"
#include "updater/updater.h"

namespace kestrin::updater {
namespace {

// The shell's App as the update tasks see it; every facility is looked up when used, so a
// missing one is the fatal error that names it.
class AppHost : public Host {
 public:
  explicit AppHost(shell::App& app) : app_(app) {}

  Upd& upd() override { return app_.managed().state<Upd>(); }
  const context::ContextConfig& config() override { return app_.context().config; }
  shell::TaskRuntime& runtime() override { return app_.managed().state<shell::TaskRuntime>(); }
  shell::UpdateResult<std::unique_ptr<shell::Updater>> build_updater() override {
    return app_.managed().state<shell::UpdaterFacility>().build();
  }
  shell::Notifications& notifications() override {
    return app_.managed().state<shell::Notifications>();
  }
  shell::Dialogs& dialogs() override { return app_.managed().state<shell::Dialogs>(); }
  MainWindowView main_window() override {
    auto window = app_.window("main");
    if (!window) return {};
    return {true, window->is_visible(), window->is_minimized()};
  }
  void restart() override { app_.restart(); }
  std::optional<std::filesystem::path> app_data_folder() override {
    auto roaming = platform::roaming_app_data_folder();
    if (!roaming) return std::nullopt;
    return *roaming / app_.context().config.identifier;
  }

 private:
  shell::App& app_;
};

}  // namespace

Host& app_host(shell::App& app) {
  if (auto* host = app.managed().try_state<AppHost>()) return *host;
  // Two first callers at once: the second registration is refused and both use the first.
  app.managed().manage(std::make_unique<AppHost>(app));
  return app.managed().state<AppHost>();
}

void start_updater(shell::App& app) { start_updater(app_host(app)); }
void on_tray_update(shell::App& app) { on_tray_update(app_host(app)); }
void check_now(shell::App& app) { check_now(app_host(app)); }
void refresh_tray_item(shell::App& app) { refresh_tray_item(app_host(app)); }

}  // namespace kestrin::updater
