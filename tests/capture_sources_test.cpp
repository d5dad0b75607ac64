#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "capture/sources.h"

namespace kestrin::capture {
namespace {

using platform::Rect;

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    EXPECT_EQ(base64_encode({bytes, plain.size()}), encoded) << plain;
  }
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(CaptureSources, EqualsIgnoreAsciiCase) {
  EXPECT_TRUE(equals_ignore_ascii_case("SearchHost", "searchhost"));
  EXPECT_TRUE(equals_ignore_ascii_case("", ""));
  EXPECT_FALSE(equals_ignore_ascii_case("SearchHostX", "searchhost"));
  // Only ASCII letters fold: "É" and "é" differ in their bytes.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(is_shell_host_app("SEARCHHOST"));
  EXPECT_FALSE(is_shell_host_app("SearchHostX"));
}

TEST(CaptureSources, FileStem) {
  const std::pair<const char*, const char*> cases[] = {{"/usr/bin/firefox-esr", "firefox-esr"},
                                                       {"C:\\Games\\Steam.exe", "Steam"},
                                                       {"/opt/app/archive.tar.gz", "archive.tar"},
                                                       {"/home/u/.hidden", ".hidden"},
                                                       {"/home/u/.hidden.sh", ".hidden"},
                                                       {"plain", "plain"},
                                                       {"", ""},
                                                       {"/dir/", ""}};
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

TEST(CaptureSources, CoversMonitorIsInclusive) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  EXPECT_TRUE(covers_monitor(monitors, {0, 0, 1920, 1080}));
  EXPECT_TRUE(covers_monitor(monitors, {1900, -10, 3300, 1100}));
  EXPECT_FALSE(covers_monitor(monitors, {1, 0, 1920, 1080}));
  EXPECT_FALSE(covers_monitor(monitors, {0, 0, 2500, 1079}));
  EXPECT_FALSE(covers_monitor({}, {-10000, -10000, 10000, 10000}));
}

TEST(CaptureSources, IsGame) {
  struct Case {
    const char* app;
    const char* path;
    bool borderless_full;
    bool game;
  };
  const Case cases[] = {
      {"Steam", "C:\\Program Files (x86)\\Steam\\Steam.exe", false, true},
      {"steamvr", "/usr/bin/steamvr", false, false},
      {"launcher", "/opt/any/launcher", false, true},
      {"editor", "C:\\Program Files\\Editor\\editor.exe", true, true},
      {"editor", "C:\\Program Files\\Editor\\editor.exe", false, false},
      {"tool", "C:\\Program Files (x86)\\Steam\\steamapps\\common\\X\\tool.exe", false, true},
      {"tool", "D:\\Games\\Tool\\tool.exe", false, true},
      {"tool", "/home/u/Games/tool/tool", false, true},
      {"tool", "/home/u/.steam/steam/steamapps/common/X/tool", false, true},
      {"tool", "/home/u/gamesdir/tool", false, false},
      {"CS2", "", false, true},
      {"", "", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_game(c.app, c.path, c.borderless_full), c.game) << c.app << " " << c.path;
}

TEST(CaptureSources, IconAlphaRule) {
  // No alpha anywhere: coloured pixels become opaque, pure black stays transparent.
  std::vector<std::uint8_t> no_alpha = {10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  icon_bgra_to_rgba(no_alpha);
  EXPECT_EQ(no_alpha, (std::vector<std::uint8_t>{30, 20, 10, 255, 0, 0, 0, 0, 1, 0, 0, 255}));
  // Some alpha: every alpha byte is kept as drawn, black included.
  std::vector<std::uint8_t> with_alpha = {10, 20, 30, 0, 0, 0, 0, 7, 1, 2, 3, 128};
  icon_bgra_to_rgba(with_alpha);
  EXPECT_EQ(with_alpha, (std::vector<std::uint8_t>{30, 20, 10, 0, 0, 0, 0, 7, 3, 2, 1, 128}));
}

TEST(CaptureThumbnails, Height) {
  const std::pair<std::pair<std::int64_t, std::int64_t>, std::uint32_t> sizes[] = {
      {{1920, 1080}, 180}, {{2560, 1440}, 180}, {{800, 600}, 240},
      {{1000, 3}, 1},      {{100, 1000}, 3200}, {{1366, 768}, 179}};
  for (const auto& [size, height] : sizes)
    EXPECT_EQ(thumbnail_height(size.first, size.second), height)
        << size.first << "x" << size.second;
  EXPECT_EQ(thumbnail_height(1, 300), std::nullopt);  // 96000 rows
  EXPECT_EQ(thumbnail_height(0, 100), std::nullopt);
  EXPECT_EQ(thumbnail_height(100, -1), std::nullopt);
}

}  // namespace
}  // namespace kestrin::capture

#include <atomic>

#include "capture/thumbnails.h"

namespace kestrin::capture {
namespace {

TEST(CaptureThumbnails, MakeThumbsCapsParsesAndFallsBackToCache) {
  ThumbCache cache;
  int grabs = 0;
  bool window_fails = false;
  const ThumbnailGrab grab = [&](const SourceId& source) -> std::optional<std::string> {
    ++grabs;
    if (source.kind == SourceKind::Window && window_fails) return std::nullopt;
    return "data:" + std::to_string(source.handle) + "#" + std::to_string(grabs);
  };

  EXPECT_TRUE(make_thumbs({}, grab, cache).empty());

  const std::vector<std::string> invalid = {"screen:abc", "monitor:1", ""};
  EXPECT_TRUE(make_thumbs(invalid, grab, cache).empty());
  EXPECT_EQ(grabs, 0);

  std::vector<std::string> many;
  for (int i = 1; i <= 41; ++i) many.push_back("screen:" + std::to_string(i));
  const auto capped = make_thumbs(many, grab, cache);
  EXPECT_EQ(capped.size(), 40u);
  EXPECT_FALSE(capped.contains("screen:41"));
  EXPECT_EQ(grabs, 40);

  // A window that gave a picture once is answered from the cache while its grab fails;
  // one that never did is left out. "screen:+5" is its own key, distinct from "screen:5".
  const std::vector<std::string> first = {"window:7"};
  const std::string window_picture = make_thumbs(first, grab, cache).at("window:7");
  window_fails = true;
  const std::vector<std::string> later = {"window:7", "window:8", "window:7", "screen:+5"};
  const auto answer = make_thumbs(later, grab, cache);
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.at("window:7"), window_picture);
  EXPECT_TRUE(answer.contains("screen:+5"));
  EXPECT_NE(answer.at("screen:+5"), capped.at("screen:5"));
}

TEST(CaptureThumbnails, ConcurrentGrabsAnswerAsInRequestOrder) {
  // The second grab of window:3 fails: the answer is the picture its first grab just cached.
  std::atomic<int> window3_grabs{0};
  const ThumbnailGrab grab = [&](const SourceId& source) -> std::optional<std::string> {
    if (source.handle == 3 && window3_grabs++ > 0) return std::nullopt;
    if (source.handle == 9) return std::nullopt;
    return "data:" + std::to_string(source.handle);
  };
  std::vector<std::string> ids = {"window:3", "window:9", "screen:bad", "window:3"};
  for (int i = 10; i < 50; ++i) ids.push_back("screen:" + std::to_string(i));
  for (const std::size_t workers : {1u, 8u}) {
    ThumbCache cache;
    window3_grabs = 0;
    const auto answer = make_thumbs(ids, grab, cache, workers);
    EXPECT_EQ(answer.size(), 37u) << workers;  // 40 looked at, less the bad, the failed, a twin
    EXPECT_EQ(answer.at("window:3"), "data:3") << workers;
    EXPECT_FALSE(answer.contains("window:9"));
    EXPECT_TRUE(answer.contains("screen:45"));
    EXPECT_FALSE(answer.contains("screen:46"));  // the 41st identifier
    EXPECT_EQ(window3_grabs.load(), 2);
  }
}

}  // namespace
}  // namespace kestrin::capture

namespace kestrin::capture {
namespace {

TEST(CaptureSources, ScreensPrimaryFirst) {
  const platform::MonitorInfo monitors[] = {{{1920, 0, 3200, 1024}, 11, false},
                                            {{0, 0, 1920, 1080}, 22, true}};
  const auto screens = screen_entries(monitors);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, "screen:22");
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[0].index, 1u);
  EXPECT_EQ(screens[0].w, 1920);
  EXPECT_EQ(screens[1].id, "screen:11");
  EXPECT_EQ(screens[1].index, 2u);
  EXPECT_EQ(screens[1].h, 1024);
  EXPECT_TRUE(screen_entries({}).empty());
  EXPECT_EQ(to_json(screens[0]).dump(),
            R"({"id":"screen:22","kind":"screen","title":"","app":"","icon":null,"game":false,)"
            R"("minimized":false,"pid":0,"w":1920,"h":1080,"primary":true,"index":1})");
}

TEST(CaptureSources, WindowFilter) {
  int path_queries = 0;
  WindowFilterContext context;
  context.monitor_rects = {{0, 0, 1920, 1080}};
  context.own_pid = 100;
  context.image_path = [&](std::uint32_t pid) {
    ++path_queries;
    return pid == 300 ? std::string("/usr/lib/SearchHost.exe") : std::string("/usr/bin/editor");
  };
  context.icon = [](const std::string&, const WindowFacts&) {
    return std::optional<std::string>("data:icon");
  };

  WindowFacts base;
  base.handle = 42;
  base.visible = true;
  base.title = "Notes";
  base.app_window = true;
  base.pid = 200;
  base.rect = Rect{10, 10, 810, 610};

  struct Case {
    const char* what;
    std::function<void(WindowFacts&)> change;
    bool listed;
  };
  const Case cases[] = {
      {"plain", [](WindowFacts&) {}, true},
      {"hidden", [](WindowFacts& w) { w.visible = false; }, false},
      {"untitled", [](WindowFacts& w) { w.title.clear(); }, false},
      {"tool", [](WindowFacts& w) { w.tool_window = true, w.app_window = false; }, false},
      {"tool+app", [](WindowFacts& w) { w.tool_window = true; }, true},
      {"owned", [](WindowFacts& w) { w.has_owner = true, w.app_window = false; }, false},
      {"owned+app", [](WindowFacts& w) { w.has_owner = true; }, true},
      {"cloaked", [](WindowFacts& w) { w.cloaked = true; }, false},
      {"class Button", [](WindowFacts& w) { w.class_name = "Button"; }, false},
      {"class button", [](WindowFacts& w) { w.class_name = "button"; }, true},
      {"own", [](WindowFacts& w) { w.pid = 100; }, false},
      {"no rect", [](WindowFacts& w) { w.rect.reset(); }, false},
      {"79 wide",
       [](WindowFacts& w) {
         w.rect = Rect{0, 0, 79, 600};
       },
       false},
      {"39 high",
       [](WindowFacts& w) {
         w.rect = Rect{0, 0, 600, 39};
       },
       false},
      {"80x40",
       [](WindowFacts& w) {
         w.rect = Rect{0, 0, 80, 40};
       },
       true},
      {"small minimised",
       [](WindowFacts& w) {
         w.rect = Rect{0, 0, 16, 16}, w.minimized = true;
       },
       true},
      {"shell host", [](WindowFacts& w) { w.pid = 300; }, false},
  };
  for (const Case& c : cases) {
    WindowFacts window = base;
    c.change(window);
    EXPECT_EQ(filter_window(window, context).has_value(), c.listed) << c.what;
  }

  path_queries = 0;
  WindowFacts hidden = base;
  hidden.visible = false;
  filter_window(hidden, context);
  EXPECT_EQ(path_queries, 0);  // skipped by a cheap test before the path lookup

  const auto entry = filter_window(base, context);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, "window:42");
  EXPECT_EQ(entry->app, "editor");
  EXPECT_EQ(entry->icon, "data:icon");
  EXPECT_FALSE(entry->game);
  EXPECT_EQ(entry->w, 800);
  EXPECT_EQ(entry->h, 600);

  // Borderless and covering a monitor makes a game, unless captioned or minimised.
  WindowFacts full = base;
  full.rect = Rect{0, 0, 1920, 1080};
  full.full_caption = false;
  EXPECT_TRUE(filter_window(full, context)->game);
  full.minimized = true;
  EXPECT_FALSE(filter_window(full, context)->game);
  full.minimized = false;
  full.full_caption = true;
  EXPECT_FALSE(filter_window(full, context)->game);
}

}  // namespace
}  // namespace kestrin::capture
