// The portable work behind capture_sources and capture_thumbs; the walk over a real desktop is
// timed by the GUI tests' figures (SourcesX11.Figures).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/icons.h"
#include "capture/sources.h"
#include "capture/thumbnails.h"

namespace kestrin::capture {
namespace {

platform::BgraImage gradient(std::uint32_t w, std::uint32_t h) {
  platform::BgraImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return image;
}

// One screen's thumbnail: 1920 x 1080 scaled to 320 x 180, JPEG, Base64.
void BM_ScreenThumbnail(benchmark::State& state) {
  const platform::BgraImage screen = gradient(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(grab_thumbnail_jpeg(screen));
}
BENCHMARK(BM_ScreenThumbnail)->Unit(benchmark::kMillisecond);

// One program icon from a window's icon images (16, 48 and 256 px): pick, scale, PNG.
void BM_WindowIcon(benchmark::State& state) {
  const std::vector<platform::BgraImage> images = {gradient(16, 16), gradient(48, 48),
                                                   gradient(256, 256)};
  for (auto _ : state) {
    const platform::BgraImage* best = best_icon_image(images);
    benchmark::DoNotOptimize(icon_data_url(scale_icon(*best)));
  }
}
BENCHMARK(BM_WindowIcon)->Unit(benchmark::kMicrosecond);

// The filter and the JSON of 50 listed windows with their icons cached.
void BM_FiftyWindowsWarm(benchmark::State& state) {
  IconCache cache;
  const std::string icon = *icon_data_url(scale_icon(gradient(48, 48)));
  WindowFilterContext context;
  context.monitor_rects = {{0, 0, 1920, 1080}};
  context.own_pid = 1;
  context.image_path = [](std::uint32_t pid) { return "/usr/bin/program-" + std::to_string(pid); };
  context.icon = [&](const std::string& path, const WindowFacts&) {
    return app_icon_png(cache, path, [&] { return std::optional<std::string>(icon); });
  };
  std::vector<WindowFacts> windows(50);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    windows[i].handle = static_cast<std::int64_t>(0x400000 + i);
    windows[i].visible = true;
    windows[i].title = "Window number " + std::to_string(i);
    windows[i].app_window = true;
    windows[i].pid = static_cast<std::uint32_t>(100 + i);
    windows[i].rect = platform::Rect{10, 10, 810, 610};
  }
  for (auto _ : state) {
    std::vector<CaptureSource> sources;
    for (const WindowFacts& window : windows) {
      if (auto entry = filter_window(window, context)) sources.push_back(std::move(*entry));
    }
    benchmark::DoNotOptimize(sources_json(sources));
  }
}
BENCHMARK(BM_FiftyWindowsWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrin::capture
