#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/autostart.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/ipc.h"
#include "shell/managed_state.h"
#include "shell/notifications.h"

// The command dispatcher over the program's command table, and the desktop commands.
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

// What the desktop commands reach.
struct CommandEnv {
  shell::ManagedState* managed = nullptr;  // State and Upd are looked up here at each call
  std::string version;
  std::optional<std::filesystem::path> app_data_dir;
  const platform::Autostart* autostart = nullptr;  // none: reads as off, changes fail
  shell::Notifications* notifications = nullptr;
  std::function<void(bool on)> set_main_fullscreen;  // does nothing while there is no "main"
  std::function<void()> trim_webview_memory;
  // Applies the push-to-talk settings after set_ptt stored them; none: set_ptt answers that
  // it is not available.
  std::function<Result<void>()> apply_ptt;
  // Hands a task to the runtime's blocking pool; false when it was not taken.
  std::function<bool(std::function<void()> task)> spawn_blocking;
  const shell::CommandTable* commands = nullptr;  // none: no command is handled
};

// Adds the desktop commands: desktop_info, desktop_set, set_ptt, notify, set_in_call,
// set_fullscreen and trim_memory, all on the main thread, each over the environment env gives
// at the call.
void add_desktop_commands(shell::CommandTable& table, std::function<CommandEnv()> env);

// The dispatcher over env: true when call.command is in the table (the call is then answered
// exactly once), false otherwise.
bool invoke_handler(const CommandEnv& env, shell::Invoke& call);

// The dispatcher the start-up registers with the shell: shell::ipc_feature(invoke_handler).
// It reaches the program through the shell the call came by.
bool invoke_handler(shell::Invoke& call);

// The environment of the real program.
CommandEnv command_env(shell::App& app);

// Fills the program's command table with the commands of every subsystem: the desktop ones,
// capture (over a capture::CaptureState kept in the managed state), the popups and the
// push-to-talk keys. On the main thread, before the first page calls.
void install_commands(shell::App& app);

}  // namespace kestrin
