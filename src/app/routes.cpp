#include "app/routes.h"

#include "app/commands.h"
#include "capture/session.h"
#include "capture/source_routes.h"
#include "capture/start_args.h"
#include "hook/ptt.h"
#include "shell/command_args.h"
#include "shell/ipc.h"
#include "toast/routes.h"

namespace kestrin {
namespace {

void answer(const shell::Invoke& call, const Result<std::string>& result) {
  if (result) {
    call.resolve(*result);
  } else {
    call.reject(result.error());
  }
}

}  // namespace

void install_command_routes(shell::App& app) {
  CommandRoutes& routes = command_routes(app.managed());
  capture::install_source_routes(routes);
  toast::install_toast_routes(app, routes);

  routes.capture_start = [](shell::Invoke call) {
    auto args =
        shell::read_arg(call.arguments(), "args", "capture_start", capture::read_start_args);
    if (!args) return call.reject(args.error());
    auto channel = call.channel("onData");
    if (!channel) {
      return call.reject(shell::invalid_args_text("onData", "capture_start", channel.error()));
    }
    answer(call, capture::capture_start(std::move(*args), std::move(*channel)));
  };
  routes.capture_stop = [](shell::Invoke call) { answer(call, capture::capture_stop()); };
  routes.capture_key = []() -> Result<void> {
    capture::capture_key();
    return {};
  };

  routes.apply_ptt = [&app] { return hook::apply_ptt(app); };
  routes.set_keys = [&app](const std::string& mute, const std::string& deafen) -> Result<bool> {
    return hook::set_keys(app, mute, deafen);
  };
}

}  // namespace kestrin
