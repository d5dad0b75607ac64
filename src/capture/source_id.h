#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/frame_source.h"

namespace kestrin::capture {

using SourceKind = platform::CaptureKind;

struct SourceId {
  SourceKind kind = SourceKind::Screen;
  std::int64_t handle = 0;
  bool operator==(const SourceId&) const = default;
};

// "screen:<handle>" or "window:<handle>", the handle a signed 64-bit decimal number.
std::optional<SourceId> parse_source_id(std::string_view text);

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// The size every encoded picture has: the source fitted into a 16:9 box of height tier_h
// (clamped to 240..2160), never enlarged, both sides even and at least 2.
OutputSize output_size(std::int32_t source_w, std::int32_t source_h, std::uint32_t tier_h);

}  // namespace kestrin::capture
