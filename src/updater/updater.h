#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dialog.h"
#include "shell/notifications.h"
#include "shell/updater.h"
#include "updater/host.h"

namespace kestrin::shell {
class App;
}

// The update tasks: periodic and manual checks, download of a verified update, its offer by
// dialog, notification and tray item, its install on request, and the updater log.
namespace kestrin::updater {

inline constexpr std::uint32_t kDelayBusy = 120;  // in a call, or another check runs
inline constexpr std::uint32_t kDelayAfterFailure = 600;
inline constexpr std::uint32_t kDelayAfterCheck = 21600;

inline constexpr std::string_view kPlaceholderPubkey = "REPLACE_WITH_UPDATER_PUBLIC_KEY";
inline constexpr std::string_view kNotificationTitle = "Kestrin";
inline constexpr std::string_view kRestartNow = "Restart now";
inline constexpr std::string_view kLater = "Later";
inline constexpr std::string_view kCheckForUpdates = "Check for updates";
inline constexpr std::string_view kLogFileName = "updater.log";
inline constexpr std::uintmax_t kMaxLogBytes = 100000;

// How one check_and_download ended.
enum class CheckEnd {
  kInCall,          // not run: a call is live
  kBusy,            // not run: another check or a download is running
  kFailed,          // building the updater, the check, the download or the signature failed
  kUpToDate,        // the feed was read and names no newer version
  kAlreadyPending,  // the feed names the version already pending
  kDownloaded,      // a newer version was downloaded, verified and is pending
};

struct CheckOutcome {
  CheckEnd end = CheckEnd::kBusy;
  shell::UpdateFailure failure{};  // why, when kFailed
  std::string failure_text;        // what the log holds after "check failed: ", when kFailed

  // Seconds until the next periodic check.
  std::uint32_t delay() const;
};

// When the background tasks run; tests shorten them.
struct TaskTimes {
  std::chrono::milliseconds first_check = std::chrono::seconds(15);
  std::chrono::milliseconds reminder = std::chrono::seconds(20);
  std::chrono::milliseconds delay_unit = std::chrono::seconds(1);  // of check_and_download's
};

// --- Entry points for the program (App-based: the host lives in the app's managed state). ---

// The last step of setup: starts the periodic check and the ready reminder, unless the build
// carries no updater public key. Needs Upd, the task runtime, notifications, dialogs and the
// updater facility registered.
void start_updater(shell::App& app);
// The tray's "update" item (id "update"), on the main thread: installs the pending update, or
// starts a manual check when nothing is pending.
void on_tray_update(shell::App& app);
// A manual check on the task runtime; returns at once.
void check_now(shell::App& app);
// Sets the tray item's text from the pending update.
void refresh_tray_item(shell::App& app);
// The Host the functions above use.
Host& app_host(shell::App& app);

// --- The same on any host. ---

void start_updater(Host& host, const TaskTimes& times = {});
void spawn_periodic_check(Host& host, const TaskTimes& times = {});
void spawn_ready_reminder(Host& host, const TaskTimes& times = {});
void check_now(Host& host);
void check_now_task(Host& host);
// One check (and download), and how it ended.
CheckOutcome check_and_download(Host& host);

void notify_ready(Host& host);
void on_dialog_answer(Host& host, const shell::DialogAnswer& answer);
void install_pending(Host& host);
void refresh_tray_item(Host& host);
void on_tray_update(Host& host);

// One line to standard error and to the updater log of the host's folder.
void updater_log(Host& host, std::string_view message);
// The log line itself: folder none means standard error only.
void write_updater_log(const std::optional<std::filesystem::path>& folder, std::string_view message,
                       std::chrono::system_clock::time_point now);
// Whole seconds since 1970-01-01 UTC; 0 for a time before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

shell::NotificationBuilder& notification_title(shell::NotificationBuilder& builder);

}  // namespace kestrin::updater
