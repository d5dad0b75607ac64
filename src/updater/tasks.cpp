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

CheckOutcome ended(CheckEnd end) {
  CheckOutcome outcome;
  outcome.end = end;
  return outcome;
}

// Why a manual check could not be done, as the user is told.
std::string_view failure_reason(shell::UpdateFailure failure) {
  using shell::UpdateFailure;
  switch (failure) {
    case UpdateFailure::kUnreachable:
      return "the update server could not be reached";
    case UpdateFailure::kTooLarge:
      return "the update server sent more than Kestrin accepts";
    case UpdateFailure::kBadFeed:
      return "the update server's answer could not be read";
    case UpdateFailure::kBadSignature:
      return "the update's signature did not verify";
    case UpdateFailure::kNoKey:
      return "this build has no update key";
    case UpdateFailure::kBadSettings:
      return "this build's update settings are not usable";
  }
  return "the update server could not be reached";
}

// What a manual check that leaves nothing pending tells the user; empty: nothing. Only a
// check that read the feed may say the program is up to date.
std::string manual_check_body(const CheckOutcome& outcome, std::string_view version) {
  switch (outcome.end) {
    case CheckEnd::kBusy:
      return "Kestrin is already checking for updates.";
    case CheckEnd::kFailed:
      return "Kestrin could not check for updates: " +
             std::string(failure_reason(outcome.failure)) + ".";
    case CheckEnd::kUpToDate:
      return "Kestrin is up to date (v" + std::string(version) + ").";
    case CheckEnd::kInCall:
    case CheckEnd::kAlreadyPending:  // taken out meanwhile by an install
    case CheckEnd::kDownloaded:
      break;
  }
  return {};
}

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
        return unit * check_and_download(host).delay();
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
  const CheckOutcome outcome = check_and_download(host);
  Upd& upd = host.upd();
  if (update_pending(upd)) {
    upd.dialog_version.lock()->clear();
    notify_ready(host);
    return;
  }
  if (upd.in_call.load(std::memory_order_acquire)) return;
  const std::string body = manual_check_body(outcome, host.config().version);
  if (body.empty()) return;
  auto builder = host.notifications().builder();
  ignore_failure(notification_title(builder).body(body).show());
}

std::uint32_t CheckOutcome::delay() const {
  switch (end) {
    case CheckEnd::kInCall:
    case CheckEnd::kBusy:
      return kDelayBusy;
    case CheckEnd::kFailed:
      return kDelayAfterFailure;
    case CheckEnd::kUpToDate:
    case CheckEnd::kAlreadyPending:
    case CheckEnd::kDownloaded:
      break;
  }
  return kDelayAfterCheck;
}

CheckOutcome check_and_download(Host& host) {
  Upd& upd = host.upd();
  if (upd.in_call.load(std::memory_order_acquire)) return ended(CheckEnd::kInCall);
  if (upd.checking.exchange(true, std::memory_order_acq_rel)) return ended(CheckEnd::kBusy);
  CheckingFlag checking(upd.checking);
  upd.dialog_version.lock()->clear();

  const auto fail = [&](shell::UpdateFailure failure, std::string text) {
    checking.clear();
    updater_log(host, "check failed: " + text);
    return CheckOutcome{CheckEnd::kFailed, failure, std::move(text)};
  };

  auto updater = host.build_updater();
  if (!updater) return fail(updater.failure(), updater.error());
  auto found = (*updater)->check();
  if (!found) return fail(found.failure(), found.error());
  if (!found->has_value()) {
    checking.clear();
    updater_log(host, "up to date");
    return ended(CheckEnd::kUpToDate);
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
    return ended(CheckEnd::kAlreadyPending);
  }

  updater_log(
      host, "found v" + update.version + " (running v" + update.current_version + "), downloading");
  auto bytes = (*updater)->download(update);
  if (!bytes) return fail(bytes.failure(), "download or signature check failed: " + bytes.error());
  updater_log(host, "v" + update.version + " downloaded and signature verified (" +
                        std::to_string(bytes->size()) + " bytes)");
  *upd.pending.lock() = PendingUpdate{std::move(update), std::move(*bytes)};

  checking.clear();
  refresh_tray_item(host);
  return ended(CheckEnd::kDownloaded);
}

}  // namespace kestrin::updater
