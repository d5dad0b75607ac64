#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/commands.h"

namespace kestrin::capture {

// The argument `ids` of capture_thumbs: an array of texts.
Result<std::vector<std::string>> read_source_ids(json::Value value);

// Adds the capture commands: capture_sources (the source list), capture_thumbs (preview
// pictures), capture_start and capture_stop, which block and so run on the runtime's blocking
// pool, and capture_key, which only flags the running session (main thread).
void add_capture_commands(shell::CommandTable& table);

}  // namespace kestrin::capture
