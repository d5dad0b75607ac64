#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/set_args.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/autostart.h"
#include "shell/ipc.h"
#include "shell/managed_state.h"
#include "shell/notifications.h"
#include "toast/item.h"

// The command dispatcher: the program's eighteen commands and the desktop commands' bodies.
namespace kestrin {

// The platform this build runs on, as DesktopInfo names it.
inline constexpr std::string_view kDesktopPlatform = "linux";

// The answer of desktop_info, desktop_set and set_ptt.
struct DesktopInfo {
  std::string version;
  std::string platform;
  bool closeToTray = true;
  bool autostart = false;
  bool pttEnabled = false;
  std::string pttKey;
  std::string pttMethod;  // "hook" or "hotkey"
};

// One JSON object, keys in the order above.
std::string desktop_info_json(const DesktopInfo& info);

inline constexpr std::array<std::string_view, 18> kCommandNames = {
    "capture_key",  "capture_sources", "capture_start", "capture_stop",   "capture_thumbs",
    "desktop_info", "desktop_set",     "notify",        "set_fullscreen", "set_in_call",
    "set_keys",     "set_ptt",         "toast_click",   "toast_close",    "toast_hover",
    "toast_list",   "toast_push",      "trim_memory",
};

// The bodies that other parts of the program provide, filled in at start-up. A command whose
// route is empty is answered with a text saying so.
struct CommandRoutes {
  // Run as blocking tasks of the runtime; each reads its own arguments and answers the call.
  std::function<void(shell::Invoke call)> capture_sources;
  std::function<void(shell::Invoke call)> capture_thumbs;
  std::function<void(shell::Invoke call)> capture_start;
  std::function<void(shell::Invoke call)> capture_stop;
  // On the main thread.
  std::function<Result<void>()> capture_key;
  std::function<Result<bool>(const std::string& mute, const std::string& deafen)> set_keys;
  std::function<Result<void>()> apply_ptt;
  // The word of the push decision: "shown", "front", "dnd" or "native".
  std::function<Result<std::string>(const toast::Item& item)> toast_push;
  std::function<Result<std::string>()> toast_list;  // a JSON array of items
  std::function<Result<void>(const std::string& tag)> toast_click;
  std::function<Result<void>(const std::string& tag)> toast_close;
  std::function<Result<void>(bool on)> toast_hover;
};

// The program's routes, kept in the managed state (registered on first use). Fill them on the
// main thread before the first page calls.
CommandRoutes& command_routes(shell::ManagedState& managed);

// What the desktop commands reach.
struct CommandEnv {
  shell::ManagedState* managed = nullptr;  // State and Upd are looked up here at each call
  std::string version;
  std::optional<std::filesystem::path> app_data_dir;
  const shell::Autostart* autostart = nullptr;  // none: reads as off, changes fail
  shell::Notifications* notifications = nullptr;
  std::function<void(bool on)> set_main_fullscreen;  // does nothing while there is no "main"
  std::function<void()> trim_webview_memory;
  // Hands a task to the runtime's blocking pool; false when it was not taken.
  std::function<bool(std::function<void()> task)> spawn_blocking;
  const CommandRoutes* routes = nullptr;
};

// The dispatcher over env: true when call.command is one of the eighteen names (the call is then
// answered exactly once), false otherwise.
bool invoke_handler(const CommandEnv& env, shell::Invoke& call);

// The dispatcher the start-up registers with the shell: shell::ipc_feature(invoke_handler).
// It reaches the program through the shell the call came by.
bool invoke_handler(shell::Invoke& call);

// The environment of the real program.
CommandEnv command_env(shell::App& app);

}  // namespace kestrin
