#include <gtest/gtest.h>

#include "capture/source_id.h"

namespace kestrin::capture {
namespace {

TEST(ParseSourceId, AcceptsSignedDecimalHandles) {
  struct Case {
    const char* text;
    SourceKind kind;
    std::int64_t handle;
  };
  const Case cases[] = {
      {"screen:65537", SourceKind::Screen, 65537},
      {"window:-7", SourceKind::Window, -7},
      {"screen:+42", SourceKind::Screen, 42},
      {"window:0", SourceKind::Window, 0},
      {"window:9223372036854775807", SourceKind::Window, INT64_MAX},
      {"screen:-9223372036854775808", SourceKind::Screen, INT64_MIN},
  };
  for (const auto& c : cases) {
    const auto id = parse_source_id(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->kind, c.kind) << c.text;
    EXPECT_EQ(id->handle, c.handle) << c.text;
  }
}

TEST(ParseSourceId, RejectsEverythingElse) {
  for (const char* text :
       {"screen:abc", "monitor:1", "Screen:1", "screen:", "screen:1:2", " screen:1", "screen:1 ",
        "screen: 1", "screen:-", "screen:+", "screen:+-1", "window:9223372036854775808",
        "screen:-9223372036854775809", "screen1", "", ":1", "window:0x10", "window:1.0"}) {
    EXPECT_FALSE(parse_source_id(text)) << text;
  }
}

TEST(OutputSize, FitsA16By9BoxWithoutEnlarging) {
  struct Case {
    std::int32_t w, h;
    std::uint32_t tier;
    std::uint32_t out_w, out_h;
  };
  const Case cases[] = {
      {1920, 1080, 1080, 1920, 1080},
      {2560, 1440, 1080, 1920, 1080},
      {3840, 1600, 1080, 1920, 800},
      {1080, 1920, 1080, 608, 1080},
      {1920, 1080, 480, 852, 480},
      {1366, 768, 720, 1280, 720},
      {801, 601, 720, 800, 600},
      {100, 50, 1080, 100, 50},
      {1, 1, 1080, 2, 2},
      {1920, 1080, 0, 426, 240},
      {3840, 2160, 5000, 3840, 2160},
      {7680, 4320, 5000, 3840, 2160},
      {1920, 1080, 240, 426, 240},
      {5, 3, 1080, 4, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_size(c.w, c.h, c.tier), (OutputSize{c.out_w, c.out_h}))
        << c.w << "x" << c.h << " at " << c.tier;
  }
}

}  // namespace
}  // namespace kestrin::capture
