#include "shell/tray.h"

#include <utility>
#include <vector>

#include "base/guarded.h"
#include "shell/app.h"

namespace kestrin::shell {
namespace {

// Where the shell keeps its tray icons for the life of the process.
struct TrayIcons {
  Guarded<std::vector<std::shared_ptr<TrayIcon>>> icons;
};

}  // namespace

Result<void> build_tray_icon(App& app, TrayIconOptions options) {
  if (options.icon.width == 0 || options.icon.height == 0 ||
      options.icon.rgba.size() !=
          std::size_t{options.icon.width} * std::size_t{options.icon.height} * 4) {
    return make_error("tray icon: the icon image is empty or malformed");
  }
  auto built = app.run_on_main([&] { return build_platform_tray_icon(app, std::move(options)); });
  if (!built) return std::move(built).take_error();
  app.managed().manage(std::make_unique<TrayIcons>());
  app.managed().state<TrayIcons>().icons.lock()->push_back(std::move(*built));
  return {};
}

}  // namespace kestrin::shell
