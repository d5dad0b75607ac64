#include "app/run.h"

#include "app/commands.h"
#include "app/deep_links.h"
#include "app/setup.h"
#include "base/fatal.h"
#include "base/log.h"
#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "context/identity.h"
#include "platform/desktop_entry.h"
#include "platform/paths.h"
#include "platform/web_process_folders.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "shell/dialog.h"
#include "shell/facility_features.h"
#include "shell/global_shortcut.h"
#include "shell/ipc.h"
#include "shell/single_instance.h"
#include "shell/updater.h"

namespace kestrin {
namespace {

int run_program(int argc, char** argv, const context::BuildSettings& build) {
  // Before the builder, so that it outlives the app, whose command table refers to it.
  CommandDispatcher dispatcher;
  shell::AppBuilder builder;
  builder.args(argc, argv)
      .feature(shell::single_instance_feature(
          std::string(identity::kIdentifier),
          [](shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
            on_second_instance(app, args, cwd);
          }))
      .feature(shell::task_runtime_feature())
      .feature(shell::ipc_feature(
          [&dispatcher](shell::Invoke& call) { return dispatcher.dispatch(call); }))
      .feature(shell::window_state_feature(shell::WindowStateStore::Options{},
                                           platform::app_data_folder(identity::kIdentifier)))
      .feature(shell::notifications_feature(program_notifications_options()))
      .feature(shell::opener_feature())
      .feature(shell::dialogs_feature())
      .feature(shell::updater_feature())
      .feature(shell::deep_link_feature())
      .feature(shell::global_shortcut_feature())
      .feature(shell::autostart_feature(std::string(identity::kIdentifier),
                                        std::string(identity::kProductName), {"--minimized"}))
      .setup([&dispatcher](shell::App& app) { return setup(app, dispatcher); });

  auto context = context::build_context_on_thread(context::embedded_assets(), build);
  if (!context) {
    log_line({}, "failed to create the generated context: it stopped during its creation");
    return kFatalExitCode;
  }
  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while running Kestrin: " + app.error());
  (*app)->run();
}

}  // namespace

shell::DbusNotificationsOptions program_notifications_options() {
  // The icon is installed into the user's hicolor theme under the identifier at every start.
  return {.app_name = std::string(identity::kProductName),
          .desktop_entry = platform::scheme_handler_entry_name(identity::kIdentifier),
          .bus_address = "",
          .icon_name = std::string(identity::kIdentifier)};
}

int run(int argc, char** argv) {
  return run_with_build(argc, argv, context::BuildSettings::from_build());
}

int run_with_build(int argc, char** argv, const context::BuildSettings& build) {
  // Before any thread, toolkit or engine: what the web processes may write is settled first.
  platform::confine_web_process_folders(identity::kIdentifier);
  int exit_code = kFatalExitCode;
  // A fatal error on the main thread ends the process with the fatal exit code.
  run_thread_body([&] { exit_code = run_program(argc, argv, build); });
  return exit_code;
}

}  // namespace kestrin
