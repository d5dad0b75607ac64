#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

struct State;
struct Upd;

// What the desktop commands and the dispatcher reach, built once when the commands are
// installed.
struct CommandEnv {
  State* state = nullptr;  // none: the commands over the settings are not available
  Upd* upd = nullptr;      // none: set_in_call is not available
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
// set_fullscreen and trim_memory, all on the main thread, each over env, which must outlive
// every call.
void add_desktop_commands(shell::CommandTable& table, const CommandEnv& env);

// The dispatch over env: true when call.command is in the table (the call is then answered
// exactly once), false otherwise.
bool invoke_handler(const CommandEnv& env, shell::Invoke& call);

// The program's command dispatcher. The start-up hands the shell a handler over it before the
// app exists; install_commands completes it once, on the main thread, when the loop is ready.
// Until then it leaves every call to the shell, which answers that the command is not found.
// It must outlive the app: the app's command table refers to the environment it holds.
class CommandDispatcher {
 public:
  // On the main thread, as the shell calls its handler.
  bool dispatch(shell::Invoke& call) const { return env_ && invoke_handler(*env_, call); }

  // Keeps env for the dispatcher's life and returns it; once only.
  const CommandEnv& install(CommandEnv env);

 private:
  std::unique_ptr<const CommandEnv> env_;
};

// The environment of the real program: the records its start-up registered before the
// commands are installed, which live as long as the app.
CommandEnv command_env(shell::App& app);

// Builds the program's environment into dispatcher and fills the app's command table with the
// commands of every subsystem: the desktop ones, capture (over a capture::CaptureState kept in
// the managed state), the popups and the push-to-talk keys. Once, on the main thread, after the
// State and Upd records are registered and before the first page calls.
void install_commands(shell::App& app, CommandDispatcher& dispatcher);

}  // namespace kestrin
