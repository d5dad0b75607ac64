/*
 * Connects the page commands to the popup list, turning each call into one on the shared Popups
 * object, and builds the popups window at start-up.
 */
#include "toast/routes.h"

#include <cstdio>
#include <string>

#include "app/visibility.h"
#include "toast/popups_window.h"

namespace kestrin::toast {
namespace {

// Both functions below get the service here, so whichever runs first registers it with the same
// show_main.
PopupsService& service(shell::App& app) {
  return popups_service(app, [&app] { kestrin::show_main_window(app); });
}

}  // namespace

void install_toast_routes(shell::App& app, CommandRoutes& routes) {
  // The handlers keep this reference, so the service must live as long as the routes can be
  // called.
  Popups& popups = service(app).popups();
  routes.toast_push = [&popups](const Item& item) -> Result<std::string> {
    return std::string(answer_text(popups.push(item)));
  };
  routes.toast_list = [&popups]() -> Result<std::string> { return items_json(popups.snapshot()); };
  routes.toast_click = [&popups](const std::string& tag) -> Result<void> {
    popups.click(tag);
    return {};
  };
  routes.toast_close = [&popups](const std::string& tag) -> Result<void> {
    popups.close(tag);
    return {};
  };
  routes.toast_hover = [&popups](bool on) -> Result<void> {
    popups.hover(on);
    return {};
  };
}

Result<void> create_popups(shell::App& app) {
  auto created = create_popups_window(app);
  if (!created) {
    std::fprintf(stderr, "toast window: %s\n", created.error().c_str());
    std::fflush(stderr);
    service(app).popups().set_failed();
  }
  return created;
}

}  // namespace kestrin::toast
