#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "shell/menu.h"
#include "shell/update_info.h"

namespace kestrin {

// A downloaded update whose signature was verified, kept until it is installed.
struct PendingUpdate {
  shell::UpdateInfo info;
  std::vector<std::uint8_t> bytes;
};

// The updater's shared state. Each lock is taken alone and only for a short read or write.
struct Upd {
  Guarded<std::string> dialog_version;    // version last offered by the dialog; empty = none
  Guarded<std::string> notified_version;  // version last announced; never cleared
  Guarded<std::shared_ptr<shell::MenuItem>> tray_item;  // the tray's "update" item, if any
  Guarded<std::optional<PendingUpdate>> pending;
  std::atomic<bool> in_call{false};   // a call is live
  std::atomic<bool> checking{false};  // an update check is running
};

}  // namespace kestrin
