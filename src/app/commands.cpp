/*
 * Answers the page's calls to the desktop commands and routes calls to the commands of the other
 * subsystems. install_commands gathers the environment from the app's managed records, stores it
 * in the dispatcher and fills the command table. After that, a dispatched call reaches
 * invoke_handler, which looks it up by name and runs it in place or on the blocking pool. The
 * desktop handlers keep a reference to the stored environment, so it must stay at one address
 * while calls can arrive. Settings are shared through the lock in State, and a command that
 * changes them saves them while holding it.
 */
#include "app/commands.h"

#include <memory>
#include <utility>

#include "app/hooks.h"
#include "app/set_args.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/state.h"
#include "app/visibility.h"
#include "base/fatal.h"
#include "base/log.h"
#include "capture/commands.h"
#include "capture/session.h"
#include "hook/keys.h"
#include "hook/ptt.h"
#include "shell/task_runtime.h"
#include "toast/commands.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

// A command over a record the shell has not registered (State, Upd) cannot run.
void reject_not_available(const shell::Invoke& call) {
  call.reject(shell::command_not_available_text(call.command));
}

// The settings are copied in a short locked block and autostart is asked afterwards, so the lock
// is not held during that query. A query that fails reads as off.
DesktopInfo read_desktop_info(const CommandEnv& env, State& state) {
  DesktopInfo info;
  {
    auto settings = state.settings.lock();
    info.closeToTray = settings->closeToTray;
    info.pttEnabled = settings->pttEnabled;
    info.pttKey = settings->pttKey;
  }
  info.version = env.version;
  info.platform = std::string(kDesktopPlatform);
  if (env.autostart) info.autostart = env.autostart->is_enabled().value_or(false);
  // This follows hook_ok, the result of starting the hooks, and says nothing about whether
  // push-to-talk is enabled.
  info.pttMethod = state.hook_ok ? "hook" : "hotkey";
  return info;
}

// Also the last step of desktop_set and set_ptt, so their answer is read back from the state after
// the change and does not echo the arguments.
void desktop_info(const CommandEnv& env, const shell::Invoke& call) {
  if (!env.state) return reject_not_available(call);
  call.resolve(desktop_info_json(read_desktop_info(env, *env.state)));
}

Result<void> change_autostart(const CommandEnv& env, bool enabled) {
  if (!env.autostart) return make_error("Start at login is not available on this system.");
  return enabled ? env.autostart->enable() : env.autostart->disable();
}

// Each field is optional, and one left out stays as it is. They are applied in turn without
// rollback: if the autostart change fails, closeToTray is already stored and saved when the call
// is rejected.
void desktop_set(const CommandEnv& env, const shell::Invoke& call) {
  if (!env.state) return reject_not_available(call);
  auto args = shell::read_arg(call, "args", read_set_args);
  if (!args) return call.reject(args.error());
  if (args->closeToTray) {
    // The guard has to be gone before desktop_info runs, because that takes the same lock to build
    // the answer.
    auto settings = env.state->settings.lock();
    settings->closeToTray = *args->closeToTray;
    save_settings(env.app_data_dir, *settings);
  }
  if (args->autostart) {
    if (auto changed = change_autostart(env, *args->autostart); !changed) {
      return call.reject(changed.error());
    }
  }
  desktop_info(env, call);
}

// Both arguments are read before anything is stored, so a call with one bad argument changes
// nothing. If applying fails, the call is rejected but the new settings stay stored.
void set_ptt(const CommandEnv& env, const shell::Invoke& call) {
  if (!env.state) return reject_not_available(call);
  auto enabled = shell::read_arg(call, "enabled", json::read_bool);
  if (!enabled) return call.reject(enabled.error());
  auto code = shell::read_arg(call, "code", hook::read_key_code);
  if (!code) return call.reject(code.error());
  {
    auto settings = env.state->settings.lock();
    settings->pttEnabled = *enabled;
    // An empty code keeps the stored key, so push-to-talk can be switched on or off without naming
    // a key.
    if (!code->empty()) settings->pttKey = *code;
    save_settings(env.app_data_dir, *settings);
  }
  if (!env.apply_ptt) return call.reject(shell::command_not_available_text("apply_ptt"));
  // apply_ptt takes no arguments because it reads the choice back from State; the settings must
  // therefore be stored, and their lock released, before this call.
  if (auto applied = env.apply_ptt(); !applied) return call.reject(applied.error());
  desktop_info(env, call);
}

void notify(const CommandEnv& env, const shell::Invoke& call) {
  auto title = shell::read_arg(call, "title", json::read_string);
  if (!title) return call.reject(title.error());
  auto body = shell::read_arg(call, "body", json::read_string);
  if (!body) return call.reject(body.error());
  if (!env.notifications) return call.reject("Notifications are not available on this system.");
  shell::answer_null(call, env.notifications->builder().title(*title).body(*body).show());
}

void set_in_call(const CommandEnv& env, const shell::Invoke& call) {
  if (!env.upd) return reject_not_available(call);
  auto on = shell::read_arg(call, "on", json::read_bool);
  if (!on) return call.reject(on.error());
  // The exchange gives back the previous value, so memory is trimmed on a change from true to
  // false and not when false is sent twice.
  const bool was = env.upd->in_call.exchange(*on);
  // A call just ended: give its memory back.
  if (was && !*on && env.trim_webview_memory) env.trim_webview_memory();
  call.resolve("null");
}

// The page gets null even when there is no window to change; a window error is not reported to it.
void set_fullscreen(const CommandEnv& env, const shell::Invoke& call) {
  auto on = shell::read_arg(call, "on", json::read_bool);
  if (!on) return call.reject(on.error());
  if (env.set_main_fullscreen) env.set_main_fullscreen(*on);
  call.resolve("null");
}

void trim_memory(const CommandEnv& env, const shell::Invoke& call) {
  if (env.trim_webview_memory) env.trim_webview_memory();
  call.resolve("null");
}

void run_as_task(const CommandEnv& env, const shell::Command& command, shell::Invoke& call) {
  // The task owns a copy of the call; if the runtime refuses it, the copies go and the
  // responder answers that the command ended unanswered.
  auto task = [body = command.handler, task_call = call]() mutable { body(std::move(task_call)); };
  // A missing spawn function and a refused task end the same way. The original call can still be
  // rejected here because the task took a copy of it.
  if (!env.spawn_blocking || !env.spawn_blocking(std::move(task))) {
    call.reject("`" + call.command + "` could not start: the program is shutting down");
  }
}

}  // namespace

std::string desktop_info_json(const DesktopInfo& info) {
  json::Writer out;
  out.begin_object()
      .key("version")
      .string(info.version)
      .key("platform")
      .string(info.platform)
      .key("closeToTray")
      .boolean(info.closeToTray)
      .key("autostart")
      .boolean(info.autostart)
      .key("pttEnabled")
      .boolean(info.pttEnabled)
      .key("pttKey")
      .string(info.pttKey)
      .key("pttMethod")
      .string(info.pttMethod)
      .end_object();
  return out.take();
}

// The function pointer is captured by value because the array is local and gone when this returns,
// while env is captured by reference.
void add_desktop_commands(shell::CommandTable& table, const CommandEnv& env) {
  using Body = void (*)(const CommandEnv& env, const shell::Invoke& call);
  const std::pair<const char*, Body> commands[] = {
      {"desktop_info", desktop_info}, {"desktop_set", desktop_set},
      {"set_ptt", set_ptt},           {"notify", notify},
      {"set_in_call", set_in_call},   {"set_fullscreen", set_fullscreen},
      {"trim_memory", trim_memory},
  };
  for (const auto& command : commands) {
    table.add({command.first, shell::CommandThread::kMain,
               [&env, body = command.second](shell::Invoke call) { body(env, call); }});
  }
}

// False means the call has not been answered and is left to the shell. Once the name is found the
// result is true, even when the call is rejected for lack of a handler.
bool invoke_handler(const CommandEnv& env, shell::Invoke& call) {
  const shell::Command* command = env.commands ? env.commands->find(call.command) : nullptr;
  if (!command) return false;
  if (!command->handler) {
    call.reject(shell::command_not_available_text(call.command));
    return true;
  }
  switch (command->thread) {
    case shell::CommandThread::kBlockingTask:
      run_as_task(env, *command, call);
      return true;
    case shell::CommandThread::kMain:
      command->handler(call);
      return true;
  }
  return true;
}

const CommandEnv& CommandDispatcher::install(CommandEnv env) {
  // The table's commands refer to the first environment.
  if (env_) fatal("the command dispatcher was installed twice");
  // Held on the heap so that the reference returned here stays valid; until this is set, dispatch
  // returns false.
  env_ = std::make_unique<const CommandEnv>(std::move(env));
  return *env_;
}

// The records are looked up once, so one registered after this call stays null in the environment.
CommandEnv command_env(shell::App& app) {
  auto& managed = app.managed();
  CommandEnv env;
  env.state = managed.try_state<State>();
  env.upd = managed.try_state<Upd>();
  env.version = app.context().package_info.version.to_string();
  env.app_data_dir = app_data_dir(app);
  env.autostart = managed.try_state<platform::Autostart>();
  env.notifications = managed.try_state<shell::Notifications>();
  // The window is looked up at each call, so it may be created later or be gone already.
  env.set_main_fullscreen = [&app](bool on) {
    if (auto window = app.window("main")) ignore_failure(window->set_fullscreen(on));
  };
  env.trim_webview_memory = [&app] { trim_webview_memory(app); };
  env.apply_ptt = [&app] { return apply_ptt(app); };
  env.spawn_blocking = [runtime =
                            managed.try_state<shell::TaskRuntime>()](std::function<void()> task) {
    return runtime && runtime->spawn_blocking(std::move(task));
  };
  env.commands = &shell::command_table(managed);
  return env;
}

void install_commands(shell::App& app, CommandDispatcher& dispatcher) {
  shell::CommandTable& table = shell::command_table(app.managed());
  add_desktop_commands(table, dispatcher.install(command_env(app)));
  // The capture state must be registered before the next line asks for it by type.
  app.managed().manage(std::make_unique<capture::CaptureState>());
  capture::add_capture_commands(table, app.managed().state<capture::CaptureState>());
  toast::install_popup_commands(app, table, [&app] {
    show_main_window(app);
    return true;
  });
  hook::add_key_commands(
      table, [&app](const std::string& mute, const std::string& deafen) -> Result<bool> {
        return set_keys(app, mute, deafen);
      });
}

}  // namespace kestrin
