#pragma once

#include <string>
#include <vector>

#include "app/commands.h"
#include "base/json.h"
#include "base/result.h"

namespace kestrin::capture {

// The argument `ids` of capture_thumbs: an array of texts.
Result<std::vector<std::string>> read_source_ids(json::Value value);

// Fills capture_sources (the source list) and capture_thumbs (preview pictures). Both block:
// the dispatcher runs them on the runtime's blocking pool.
void install_source_routes(CommandRoutes& routes);

}  // namespace kestrin::capture
