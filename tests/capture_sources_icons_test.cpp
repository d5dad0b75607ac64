#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "capture/commands.h"
#include "capture/icons.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "image_decode.h"
#include "shell/ipc.h"

namespace kestrin::capture {
namespace {

using platform::BgraImage;

BgraImage solid_icon(std::uint32_t w, std::uint32_t h, std::uint8_t tag) {
  BgraImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
  image.pixels[0] = tag;
  return image;
}

TEST(CaptureIcons, BestImageForThirtyTwo) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    int best;  // index, -1 for none
  };
  const Case cases[] = {
      {{{16, 16}, {48, 48}, {32, 32}, {128, 128}}, 2},
      {{{16, 16}, {24, 24}}, 1},    // none big enough: the largest
      {{{256, 256}, {64, 64}}, 1},  // the smallest that is big enough
      {{{64, 16}, {32, 40}}, 1},    // both sides count
      {{}, -1},
  };
  for (const Case& c : cases) {
    std::vector<BgraImage> images;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      images.push_back(
          solid_icon(c.sizes[i].first, c.sizes[i].second, static_cast<std::uint8_t>(i)));
    const BgraImage* best = best_icon_image(images);
    EXPECT_EQ(best ? best - images.data() : -1, c.best) << c.sizes.size();
  }
  // An image whose pixels do not match its size is never picked.
  std::vector<BgraImage> broken = {BgraImage{48, 48, std::vector<std::uint8_t>(16)}};
  EXPECT_EQ(best_icon_image(broken), nullptr);
}

TEST(CaptureIcons, ScalingKeepsTransparentColourOut) {
  // 48 x 48: the left 25 columns transparent green, the rest opaque red. Target column 16
  // covers one transparent and half an opaque source column.
  BgraImage image{48, 48, std::vector<std::uint8_t>(48 * 48 * 4)};
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      std::uint8_t* p = &image.pixels[(y * 48 + x) * 4];
      if (x < 25) {
        p[1] = 255;  // green, alpha 0
      } else {
        p[2] = 255;
        p[3] = 255;
      }
    }
  }
  const auto scaled = scale_icon(image);
  ASSERT_EQ(scaled.size(), 32u * 32 * 4);
  const std::uint8_t* edge = &scaled[(5 * 32 + 16) * 4];
  EXPECT_EQ(edge[1], 0);    // no green bleeds in
  EXPECT_EQ(edge[2], 255);  // the red keeps its colour
  EXPECT_NEAR(edge[3], 85, 1);
  EXPECT_EQ(scaled[(5 * 32 + 31) * 4 + 3], 255);
  EXPECT_EQ(scaled[(5 * 32 + 0) * 4 + 3], 0);

  // Without any alpha the colours are averaged plainly, for the alpha rule to judge.
  BgraImage opaque_less{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
  for (std::size_t i = 0; i < opaque_less.pixels.size(); i += 4) opaque_less.pixels[i] = 200;
  const auto plain = scale_icon(opaque_less);
  EXPECT_EQ(plain[0], 200);
  EXPECT_EQ(plain[3], 0);
}

TEST(CaptureIcons, DataUrlIsRgbaPngAfterTheAlphaRule) {
  // No alpha at all: the black outline turns transparent, the coloured middle opaque.
  std::vector<std::uint8_t> bgra(32 * 32 * 4, 0);
  for (std::uint32_t y = 1; y < 31; ++y)
    for (std::uint32_t x = 1; x < 31; ++x) bgra[(y * 32 + x) * 4 + 0] = 180;  // blue
  const auto url = icon_data_url(bgra);
  ASSERT_TRUE(url);
  const auto rgba = test_support::decode_png_data_url(*url);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->width, 32u);
  EXPECT_EQ(rgba->height, 32u);
  EXPECT_EQ(rgba->pixels[3], 0);  // the black corner
  const std::uint8_t* middle = rgba->at(16, 16);
  EXPECT_EQ(middle[0], 0);
  EXPECT_EQ(middle[2], 180);
  EXPECT_EQ(middle[3], 255);

  EXPECT_FALSE(icon_data_url(std::vector<std::uint8_t>(16 * 16 * 4)));
}

TEST(CaptureIcons, CacheKeepsFirstAnswerPerPathFailuresIncluded) {
  IconCache cache;
  int makes = 0;
  bool available = false;
  const auto make = [&]() -> std::optional<std::string> {
    ++makes;
    return available ? std::optional<std::string>("data:icon") : std::nullopt;
  };
  EXPECT_EQ(app_icon_png(cache, "/usr/bin/tool", make), std::nullopt);
  available = true;
  EXPECT_EQ(app_icon_png(cache, "/usr/bin/tool", make), std::nullopt);  // the failure stands
  EXPECT_EQ(app_icon_png(cache, "/usr/bin/Tool", make), "data:icon");   // paths are exact
  EXPECT_EQ(app_icon_png(cache, "/usr/bin/Tool", make), "data:icon");
  EXPECT_EQ(makes, 2);
}

TEST(CaptureSourceRoutes, ReadsIdsAndWritesValidJson) {
  const auto read = [](std::string_view text) {
    auto document = json::Document::parse(text);
    EXPECT_TRUE(document) << text;
    return read_source_ids(document->root());
  };
  EXPECT_EQ(*read(R"(["screen:1","window:2",""])"),
            (std::vector<std::string>{"screen:1", "window:2", ""}));
  EXPECT_TRUE(read("[]")->empty());
  EXPECT_EQ(read(R"({"a":1})").error(), "invalid type: map, expected a sequence");
  EXPECT_FALSE(read(R"(["screen:1",7])"));

  // A program path that is not UTF-8 still gives a JSON text the page can parse.
  CaptureSource window;
  window.id = "window:5";
  window.kind = "window";
  window.app = "bad\xFFname";
  const std::string text = sources_json({window});
  EXPECT_TRUE(json::Document::parse(text)) << text;
  EXPECT_NE(text.find("bad\xEF\xBF\xBDname"), std::string::npos);
}

TEST(CaptureSourceRoutes, ThumbsReadIdsBeforeAnyGrab) {
  shell::CommandTable table;
  CaptureState state;
  add_capture_commands(table, state);
  ASSERT_TRUE(table.find("capture_sources"));
  const auto call = [&](const std::string& args) {
    std::pair<bool, std::string> answer;
    auto responder = std::make_shared<shell::Responder>([&](bool ok, std::string payload) {
      answer = {ok, std::move(payload)};
    });
    auto invoke = shell::make_invoke("capture_thumbs", args, "main", responder, nullptr);
    EXPECT_TRUE(invoke) << args;
    table.find("capture_thumbs")->handler(std::move(*invoke));
    return answer;
  };
  EXPECT_EQ(call(R"({"ids":[]})"), (std::pair<bool, std::string>{true, "{}"}));
  // Identifiers that do not parse are left out without a grab.
  EXPECT_EQ(call(R"({"ids":["screen:abc","monitor:1",""]})"),
            (std::pair<bool, std::string>{true, "{}"}));
  EXPECT_EQ(call(R"({"ids":"screen:1"})"),
            (std::pair<bool, std::string>{
                false,
                "invalid args `ids` for command `capture_thumbs`: invalid type: string "
                "\"screen:1\", expected a sequence"}));
  const auto missing = call("{}");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("missing required key `ids`"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::capture
