#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kestrin {

// The argument of desktop_set: each setting given, or absent to leave it unchanged.
struct SetArgs {
  std::optional<bool> closeToTray;
  std::optional<bool> autostart;
};

Result<SetArgs> read_set_args(json::Value value);

}  // namespace kestrin
