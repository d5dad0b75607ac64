#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kestrin::capture {

// What the page asks of a capture: the source, the wished height, frame rate, bit rate
// and whether to capture sound.
struct StartArgs {
  std::string id;
  std::uint32_t tierH = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  bool audio = false;
};

Result<StartArgs> read_start_args(json::Value value);

}  // namespace kestrin::capture
