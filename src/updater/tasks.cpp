#include <atomic>
#include <string>

#include "base/log.h"
#include "updater/updater.h"

namespace kestrin::updater {
namespace {

constexpr std::string_view kNoKeyLine = "no updater public key in this build: updates off";

// Clears the check-running flag however the check ends, a fatal error included, so that one
// failed check cannot stop every later one.
class CheckingFlag {
 public:
  explicit CheckingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~CheckingFlag() { clear(); }
  void clear() { flag_.store(false, std::memory_order_release); }
  CheckingFlag(const CheckingFlag&) = delete;
  CheckingFlag& operator=(const CheckingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

bool has_usable_pubkey(const context::ContextConfig& config) {
  const nlohmann::ordered_json* entry = config.plugin("updater");
  if (!entry || !entry->is_object()) return false;
  auto pubkey = entry->find("pubkey");
  if (pubkey == entry->end() || !pubkey->is_string()) return false;
  const auto& text = pubkey->get_ref<const std::string&>();
  return !text.empty() && text != kPlaceholderPubkey;
}

bool update_pending(Upd& upd) { return upd.pending.lock()->has_value(); }

}  // namespace

void start_updater(Host& host, const TaskTimes& times) {
  if (!has_usable_pubkey(host.config())) {
    updater_log(host, kNoKeyLine);
    return;
  }
  spawn_periodic_check(host, times);
  spawn_ready_reminder(host, times);
}

void spawn_periodic_check(Host& host, const TaskTimes& times) {
  const auto unit = times.delay_unit;
  // Checks wait on the network: they run on the blocking pool.
  host.runtime().run_repeating(
      times.first_check,
      [&host, unit]() -> std::optional<shell::TaskRuntime::Duration> {
        return unit * check_and_download(host);
      },
      shell::RunOn::kBlocking);
}

void spawn_ready_reminder(Host& host, const TaskTimes& times) {
  const auto every = times.reminder;
  // The reminder waits for the main thread (window queries, the dialog).
  host.runtime().run_repeating(
      every,
      [&host, every]() -> std::optional<shell::TaskRuntime::Duration> {
        notify_ready(host);
        return every;
      },
      shell::RunOn::kBlocking);
}

void check_now(Host& host) {
  host.runtime().spawn_blocking([&host] { check_now_task(host); });
}

void check_now_task(Host& host) {
  ignore_failure(check_and_download(host));
  Upd& upd = host.upd();
  if (update_pending(upd)) {
    upd.dialog_version.lock()->clear();
    notify_ready(host);
    return;
  }
  if (upd.in_call.load(std::memory_order_acquire)) return;
  auto builder = host.notifications().builder();
  ignore_failure(notification_title(builder)
                     .body("Kestrin is up to date (v" + host.config().version + ").")
                     .show());
}

std::uint32_t check_and_download(Host& host) {
  Upd& upd = host.upd();
  if (upd.in_call.load(std::memory_order_acquire)) return kDelayBusy;
  if (upd.checking.exchange(true, std::memory_order_acq_rel)) return kDelayBusy;
  CheckingFlag checking(upd.checking);
  upd.dialog_version.lock()->clear();

  const auto fail = [&](const std::string& text) {
    checking.clear();
    updater_log(host, "check failed: " + text);
    return kDelayAfterFailure;
  };

  auto updater = host.build_updater();
  if (!updater) return fail(updater.error());
  auto found = (*updater)->check();
  if (!found) return fail(found.error());
  if (!found->has_value()) {
    checking.clear();
    updater_log(host, "up to date");
    return kDelayAfterCheck;
  }
  shell::UpdateInfo update = std::move(**found);

  bool already_pending = false;
  {
    auto pending = upd.pending.lock();
    already_pending = pending->has_value() && (*pending)->info.version == update.version;
  }
  if (already_pending) {
    checking.clear();
    refresh_tray_item(host);
    return kDelayAfterCheck;
  }

  updater_log(
      host, "found v" + update.version + " (running v" + update.current_version + "), downloading");
  auto bytes = (*updater)->download(update);
  if (!bytes) return fail("download or signature check failed: " + bytes.error());
  updater_log(host, "v" + update.version + " downloaded and signature verified (" +
                        std::to_string(bytes->size()) + " bytes)");
  *upd.pending.lock() = PendingUpdate{std::move(update), std::move(*bytes)};

  checking.clear();
  refresh_tray_item(host);
  return kDelayAfterCheck;
}

}  // namespace kestrin::updater
