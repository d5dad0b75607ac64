// The two software H.264 encoders side by side on the same moving pictures at 6 Mbit/s,
// and OpenH264's thread count (one slice per thread) at 720p and 1080p.
#include <benchmark/benchmark.h>

#include <random>
#include <string_view>
#include <vector>

#include "capture/convert.h"
#include "platform/h264_encoder.h"
#include "platform/linux/encoder_openh264.h"

namespace {

using namespace kestrin;
using Bytes = std::vector<std::uint8_t>;

// Eight NV12 pictures of smooth, slightly noisy content sliding sideways.
std::vector<Bytes> sliding_pictures(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t wide = w + 64;
  Bytes bgra(std::size_t{wide} * h * 4);
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < wide; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * wide + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + (random() & 7));
      p[1] = static_cast<std::uint8_t>(y + (random() & 7));
      p[2] = static_cast<std::uint8_t>((x ^ y) + (random() & 7));
      p[3] = 255;
    }
  }
  std::vector<Bytes> pictures;
  Bytes window(std::size_t{w} * h * 4);
  for (int i = 0; i < 8; ++i) {
    capture::scale_letterbox(std::span(bgra).subspan(std::size_t(i) * 8 * 4), wide * 4, w, h,
                             window, w, h, 4);
    pictures.emplace_back(std::size_t{w} * h * 3 / 2);
    capture::bgra_to_nv12(window, w, h, pictures.back(), 4);
  }
  return pictures;
}

// Eight NV12 pictures of a still page of text-like glyphs with a box moving across it,
// closer to a shared desktop than the sliding content.
std::vector<Bytes> desktop_pictures(std::uint32_t w, std::uint32_t h) {
  std::mt19937 random(11);
  Bytes page(std::size_t{w} * h * 3 / 2, 128);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Lines of 16 pixels: 11 of glyph strokes, 5 of white space.
      const bool ink = y % 16 < 11 && (random() % 5) == 0 && (x / 7) % 9 != 0;
      page[std::size_t{y} * w + x] = ink ? 30 : 230;
    }
  }
  std::vector<Bytes> pictures;
  const std::uint32_t box_w = w / 6, box_h = h / 6;
  for (std::uint32_t i = 0; i < 8; ++i) {
    Bytes& picture = pictures.emplace_back(page);
    const std::uint32_t left = i * (w - box_w) / 8, top = i * (h - box_h) / 8;
    for (std::uint32_t y = top; y < top + box_h; ++y) {
      for (std::uint32_t x = left; x < left + box_w; ++x) {
        picture[std::size_t{y} * w + x] = static_cast<std::uint8_t>(60 + (x + y) % 100);
      }
    }
  }
  return pictures;
}

void encode_loop(benchmark::State& state, platform::H264Codec& codec, std::uint32_t w,
                 std::uint32_t h, bool desktop) {
  const auto pictures = desktop ? desktop_pictures(w, h) : sliding_pictures(w, h);
  std::int64_t index = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& picture = pictures[static_cast<std::size_t>(index) % pictures.size()];
    if (auto sent = codec.send_picture(picture, index * 33'333, false); !sent) {
      state.SkipWithError(sent.error().c_str());
      return;
    }
    for (;;) {
      auto received = codec.receive();
      if (!received || !*received) break;
      bytes += (*received)->data.size();
    }
    ++index;
  }
  // At 30 pictures a second.
  state.counters["kbit_per_s"] =
      static_cast<double>(bytes) * 8 * 30 / 1000 / static_cast<double>(index ? index : 1);
}

// range(2): 0 libx264 through libavcodec, 1 OpenH264 directly; range(3): 0 sliding content,
// 1 a still page with a moving box.
void BM_SoftwareEncoder(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const std::string_view prefix = state.range(2) == 0 ? "libx264 " : "OpenH264 ";
  for (auto& candidate : platform::list_h264_encoders()) {
    if (!std::string_view(candidate.friendly_name).starts_with(prefix)) continue;
    auto codec = candidate.open({w, h, 30, 6'000'000});
    if (!codec) {
      state.SkipWithError(codec.error().c_str());
      return;
    }
    state.SetLabel(candidate.friendly_name.substr(0, prefix.size() - 1));
    encode_loop(state, **codec, w, h, state.range(3) != 0);
    return;
  }
  state.SkipWithError("encoder not offered");
}
BENCHMARK(BM_SoftwareEncoder)
    ->ArgsProduct({{1280}, {720}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenH264Threads(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto codec = platform::open_openh264({w, h, 30, 6'000'000}, static_cast<int>(state.range(2)));
  if (!codec) {
    state.SkipWithError(codec.error().c_str());
    return;
  }
  encode_loop(state, **codec, w, h, false);
}
BENCHMARK(BM_OpenH264Threads)
    ->ArgsProduct({{1280}, {720}, {1, 2, 4, 8}})
    ->ArgsProduct({{1920}, {1080}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
