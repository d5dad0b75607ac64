#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/commands.h"

namespace kestrin::capture {

// The argument `ids` of capture_thumbs: an array of texts.
Result<std::vector<std::string>> read_source_ids(json::Value value);

struct CaptureState;

// Adds the capture commands over state: capture_sources (the source list), capture_thumbs
// (preview pictures), capture_start and capture_stop, which block and so run on the runtime's
// blocking pool, and capture_key, which only flags the running session (main thread). state
// must outlive every call: the program's runtime joins its tasks when the main loop ends, before
// the app's managed state goes.
void add_capture_commands(shell::CommandTable& table, CaptureState& state);

}  // namespace kestrin::capture
