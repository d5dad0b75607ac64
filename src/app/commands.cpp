#include "app/commands.h"

#include <algorithm>
#include <memory>

#include "app/settings.h"
#include "app/setup.h"
#include "app/state.h"
#include "app/visibility.h"
#include "shell/command_args.h"
#include "shell/task_runtime.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

std::string not_provided_text(std::string_view command) {
  return "`" + std::string(command) + "` is not available in this build of Kestrin";
}

DesktopInfo read_desktop_info(const CommandEnv& env) {
  auto& state = env.managed->state<State>();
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
  info.pttMethod = state.hook_ok ? "hook" : "hotkey";
  return info;
}

void respond_desktop_info(const shell::Invoke& call, const Result<DesktopInfo>& info) {
  if (info) {
    call.resolve(desktop_info_json(*info));
  } else {
    call.reject(info.error());
  }
}

Result<void> change_autostart(const CommandEnv& env, bool enabled) {
  if (!env.autostart) return make_error("Start at login is not available on this system.");
  return enabled ? env.autostart->enable() : env.autostart->disable();
}

// Reads the arguments of a main command in order; the first failure rejects the call.
template <class Reader>
auto arg(const shell::Invoke& call, std::string_view key, Reader reader) {
  return shell::read_arg(call.arguments(), key, call.command, reader);
}

void answer_null(const shell::Invoke& call, const Result<void>& done) {
  if (done) {
    call.resolve("null");
  } else {
    call.reject(done.error());
  }
}

void run_main_command(const CommandEnv& env, shell::Invoke& call) {
  const std::string_view name = call.command;
  const CommandRoutes empty;
  const CommandRoutes& routes = env.routes ? *env.routes : empty;

  if (name == "desktop_info") {
    respond_desktop_info(call, read_desktop_info(env));
  } else if (name == "desktop_set") {
    auto args = arg(call, "args", read_set_args);
    if (!args) return call.reject(args.error());
    if (args->closeToTray) {
      auto& state = env.managed->state<State>();
      auto settings = state.settings.lock();
      settings->closeToTray = *args->closeToTray;
      save_settings(env.app_data_dir, *settings);
    }
    if (args->autostart) {
      if (auto changed = change_autostart(env, *args->autostart); !changed) {
        return call.reject(changed.error());
      }
    }
    respond_desktop_info(call, read_desktop_info(env));
  } else if (name == "set_ptt") {
    auto enabled = arg(call, "enabled", json::read_bool);
    if (!enabled) return call.reject(enabled.error());
    auto code = arg(call, "code", read_key_code);
    if (!code) return call.reject(code.error());
    {
      auto& state = env.managed->state<State>();
      auto settings = state.settings.lock();
      settings->pttEnabled = *enabled;
      if (!code->empty()) settings->pttKey = *code;
      save_settings(env.app_data_dir, *settings);
    }
    if (!routes.apply_ptt) return call.reject(not_provided_text("apply_ptt"));
    if (auto applied = routes.apply_ptt(); !applied) return call.reject(applied.error());
    respond_desktop_info(call, read_desktop_info(env));
  } else if (name == "notify") {
    auto title = arg(call, "title", json::read_string);
    if (!title) return call.reject(title.error());
    auto body = arg(call, "body", json::read_string);
    if (!body) return call.reject(body.error());
    if (!env.notifications) return call.reject("Notifications are not available on this system.");
    answer_null(call, env.notifications->builder().title(*title).body(*body).show());
  } else if (name == "set_in_call") {
    auto on = arg(call, "on", json::read_bool);
    if (!on) return call.reject(on.error());
    const bool was = env.managed->state<Upd>().in_call.exchange(*on);
    // A call just ended: give its memory back.
    if (was && !*on && env.trim_webview_memory) env.trim_webview_memory();
    call.resolve("null");
  } else if (name == "set_fullscreen") {
    auto on = arg(call, "on", json::read_bool);
    if (!on) return call.reject(on.error());
    if (env.set_main_fullscreen) env.set_main_fullscreen(*on);
    call.resolve("null");
  } else if (name == "trim_memory") {
    if (env.trim_webview_memory) env.trim_webview_memory();
    call.resolve("null");
  } else if (name == "capture_key") {
    if (!routes.capture_key) return call.reject(not_provided_text(name));
    answer_null(call, routes.capture_key());
  } else if (name == "set_keys") {
    auto mute = arg(call, "mute", read_key_code);
    if (!mute) return call.reject(mute.error());
    auto deafen = arg(call, "deafen", read_key_code);
    if (!deafen) return call.reject(deafen.error());
    if (!routes.set_keys) return call.reject(not_provided_text(name));
    auto running = routes.set_keys(*mute, *deafen);
    if (!running) return call.reject(running.error());
    call.resolve(*running ? "true" : "false");
  } else if (name == "toast_push") {
    auto item = arg(call, "item", toast::read_item);
    if (!item) return call.reject(item.error());
    if (!routes.toast_push) return call.reject(not_provided_text(name));
    auto word = routes.toast_push(*item);
    if (!word) return call.reject(word.error());
    std::string text;
    json::append_string(text, *word);
    call.resolve(std::move(text));
  } else if (name == "toast_list") {
    if (!routes.toast_list) return call.reject(not_provided_text(name));
    auto list = routes.toast_list();
    if (!list) return call.reject(list.error());
    call.resolve(std::move(*list));
  } else if (name == "toast_click" || name == "toast_close") {
    auto tag = arg(call, "tag", json::read_string);
    if (!tag) return call.reject(tag.error());
    const auto& route = name == "toast_click" ? routes.toast_click : routes.toast_close;
    if (!route) return call.reject(not_provided_text(name));
    answer_null(call, route(*tag));
  } else if (name == "toast_hover") {
    auto on = arg(call, "on", json::read_bool);
    if (!on) return call.reject(on.error());
    if (!routes.toast_hover) return call.reject(not_provided_text(name));
    answer_null(call, routes.toast_hover(*on));
  }
}

const std::function<void(shell::Invoke)>* task_route(const CommandRoutes& routes,
                                                     std::string_view name) {
  if (name == "capture_sources") return &routes.capture_sources;
  if (name == "capture_thumbs") return &routes.capture_thumbs;
  if (name == "capture_start") return &routes.capture_start;
  if (name == "capture_stop") return &routes.capture_stop;
  return nullptr;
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

CommandRoutes& command_routes(shell::ManagedState& managed) {
  if (auto* routes = managed.try_state<CommandRoutes>()) return *routes;
  managed.manage(std::make_unique<CommandRoutes>());
  return managed.state<CommandRoutes>();
}

bool invoke_handler(const CommandEnv& env, shell::Invoke& call) {
  const std::string_view name = call.command;
  if (std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end()) {
    return false;
  }
  static const CommandRoutes empty;
  const CommandRoutes& routes = env.routes ? *env.routes : empty;
  if (const auto* route = task_route(routes, name)) {
    if (!*route) {
      call.reject(not_provided_text(name));
      return true;
    }
    // The task owns a copy of the call; if the runtime refuses it, the copies go and the
    // responder answers that the command ended unanswered.
    auto body = *route;
    auto task = [body = std::move(body), task_call = call]() mutable {
      body(std::move(task_call));
    };
    if (!env.spawn_blocking || !env.spawn_blocking(std::move(task))) {
      call.reject("`" + std::string(name) + "` could not start: the program is shutting down");
    }
    return true;
  }
  run_main_command(env, call);
  return true;
}

CommandEnv command_env(shell::App& app) {
  auto& managed = app.managed();
  CommandEnv env;
  env.managed = &managed;
  env.version = app.context().package_info.version.to_string();
  env.app_data_dir = app_data_dir(app);
  env.autostart = managed.try_state<shell::Autostart>();
  env.notifications = managed.try_state<shell::Notifications>();
  env.set_main_fullscreen = [&app](bool on) {
    if (auto window = app.window("main")) (void)window->set_fullscreen(on);
  };
  env.trim_webview_memory = [&app] { trim_webview_memory(app); };
  env.spawn_blocking = [&managed](std::function<void()> task) {
    auto* runtime = managed.try_state<shell::TaskRuntime>();
    return runtime && runtime->spawn_blocking(std::move(task));
  };
  env.routes = &command_routes(managed);
  return env;
}

bool invoke_handler(shell::Invoke& call) {
  if (!call.app) return false;
  const CommandEnv env = command_env(*call.app);
  return invoke_handler(env, call);
}

}  // namespace kestrin
