/*
 * Tells the user about a downloaded update and installs it when asked. notify_ready offers the
 * pending version in a dialog if the main window is on screen, else in a notification; the
 * dialog's answer and the tray item both lead to install_pending. A call in progress holds back
 * announcement and installation alike.
 */
#include <string>

#include "base/log.h"
#include "updater/updater.h"

namespace kestrin::updater {
namespace {

constexpr std::string_view kReadyBody =
    "A new version of Kestrin is ready. Open the tray menu and pick Restart to update.";
constexpr std::string_view kInCallBody = "You're in a call. The update will wait until it ends.";

bool in_call(Host& host) { return host.upd().in_call.load(std::memory_order_acquire); }

void notify(Host& host, std::string_view body) {
  auto builder = host.notifications().builder();
  ignore_failure(notification_title(builder).body(body).show());
}

// Visible and not minimised; a failed minimised query counts as not minimised.
bool main_window_on_screen(Host& host) {
  const MainWindowView view = host.main_window();
  if (!view.exists || !view.visible.ok() || !*view.visible) return false;
  return !(view.minimized.ok() && *view.minimized);
}

}  // namespace

shell::NotificationBuilder& notification_title(shell::NotificationBuilder& builder) {
  return builder.title(kNotificationTitle);
}

void notify_ready(Host& host) {
  // Returns before the version is marked as announced, so a later call can still announce it.
  if (in_call(host)) return;
  Upd& upd = host.upd();
  std::string version;
  {
    auto pending = upd.pending.lock();
    if (!pending->has_value()) return;
    version = (*pending)->info.version;
  }

  if (main_window_on_screen(host)) {
    {
      // The version is marked under the lock before the dialog opens, so simultaneous calls open
      // only one. The lock ends before the dialog call.
      auto offered = upd.dialog_version.lock();
      if (*offered == version) return;
      *offered = version;
    }
    shell::MessageDialog dialog{"Kestrin update",
                                "A new version of Kestrin is ready (v" + version + ").",
                                std::string(kRestartNow), std::string(kLater)};
    ignore_failure(host.dialogs().show_message(
        std::move(dialog),
        [&host](shell::DialogAnswer answer) { on_dialog_answer(host, answer); }));
    return;
  }

  {
    // Kept apart from dialog_version: a version announced here can still be offered once in the
    // dialog when the window is back on screen.
    auto notified = upd.notified_version.lock();
    if (*notified == version) return;
    *notified = version;
  }
  notify(host, kReadyBody);
}

void on_dialog_answer(Host& host, const shell::DialogAnswer& answer) {
  using Kind = shell::DialogAnswer::Kind;
  // A custom answer counts only with the restart label; any other answer is logged as Later and
  // leaves the update pending.
  const bool restart_now = answer.kind == Kind::kYes || answer.kind == Kind::kOk ||
                           (answer.kind == Kind::kCustom && answer.label == kRestartNow);
  if (!restart_now) {
    updater_log(host, "user chose Later");
    return;
  }
  // A call may have begun while the dialog was open; the update then stays pending for the tray
  // item.
  if (!in_call(host)) install_pending(host);
}

void install_pending(Host& host) {
  if (in_call(host)) return;
  std::optional<PendingUpdate> update;
  {
    auto pending = host.upd().pending.lock();
    // Taking the update out under the lock means that a second caller finds nothing and returns,
    // so it is not installed twice.
    update.swap(*pending);
  }
  if (!update) return;

  updater_log(host, "installing v" + update->info.version);
  auto updater = host.build_updater();
  Result<void> installed = updater ? (*updater)->install(update->info, update->bytes)
                                   : Result<void>(make_error(updater.error()));
  if (installed) {
    host.restart();
    return;
  }
  updater_log(host, "install failed: " + installed.error());
  // The failed update is not put back, so the tray item returns to its check text unless another
  // update has become pending.
  refresh_tray_item(host);
}

void refresh_tray_item(Host& host) {
  Upd& upd = host.upd();
  std::optional<std::string> version;
  {
    auto pending = upd.pending.lock();
    if (pending->has_value()) version = (*pending)->info.version;
  }
  std::shared_ptr<shell::MenuItem> item = *upd.tray_item.lock();
  if (!item) return;
  // Not under the lock: the text is set on the main thread, which may be waiting for it.
  ignore_failure(item->set_text(version ? "Restart to update to v" + *version
                                        : std::string(kCheckForUpdates)));
}

void on_tray_update(Host& host) {
  // The lock ends with this condition, so check_now and install_pending run without it.
  if (!host.upd().pending.lock()->has_value()) {
    check_now(host);
    return;
  }
  if (in_call(host)) {
    notify(host, kInCallBody);
    return;
  }
  install_pending(host);
}

}  // namespace kestrin::updater
