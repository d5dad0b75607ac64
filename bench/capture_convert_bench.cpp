// Per-frame costs of the video road: scaling into the output size and NV12 conversion (with 1
// and 4 workers, next to libyuv doing the same), the frame copy, and the H.264 encode.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "capture/convert.h"
#include "capture/encoder.h"
#include "platform/h264_encoder.h"

namespace {

using namespace kestrin;

struct Sizes {
  std::uint32_t sw, sh, w, h;
};
// Monitors into the usual output sizes; the last has no short repeating column pattern.
constexpr Sizes kSizes[] = {{1920, 1080, 1280, 720},
                            {2560, 1440, 1920, 1080},
                            {3840, 2160, 1920, 1080},
                            {1366, 768, 1280, 720}};

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
  std::mt19937 random(7);
  // Smooth content with noise, like a desktop more than white noise is.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bytes[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + (random() & 7));
      p[1] = static_cast<std::uint8_t>(y + (random() & 7));
      p[2] = static_cast<std::uint8_t>((x ^ y) + (random() & 7));
      p[3] = 255;
    }
  }
  return bytes;
}

const char* path_name(capture::ConvertPath path) {
  switch (path) {
    case capture::ConvertPath::portable:
      return "portable";
    case capture::ConvertPath::sse2:
      return "sse2";
    case capture::ConvertPath::avx2:
      return "avx2";
  }
  return "?";
}

// The frame handler's road: one pass from the captured picture to NV12. Args: size, workers,
// instruction-set path.
void BM_ScaleAndNv12(benchmark::State& state) {
  const Sizes s = kSizes[state.range(0)];
  const auto workers = static_cast<unsigned>(state.range(1));
  const auto path = static_cast<capture::ConvertPath>(state.range(2));
  const capture::ConvertPath before = capture::convert_path();
  if (!capture::set_convert_path(path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const auto src = picture(s.sw, s.sh);
  std::vector<std::uint8_t> nv12(std::size_t{s.w} * s.h * 3 / 2);
  for (auto _ : state) {
    capture::scale_to_nv12(src, s.sw * 4, s.sw, s.sh, nv12, s.w, s.h, workers);
    benchmark::DoNotOptimize(nv12.data());
  }
  capture::set_convert_path(before);
  state.SetLabel(std::to_string(s.sw) + "x" + std::to_string(s.sh) + "->" + std::to_string(s.w) +
                 "x" + std::to_string(s.h) + " workers " + std::to_string(workers) + " " +
                 path_name(path));
}
BENCHMARK(BM_ScaleAndNv12)
    ->ArgsProduct({{0, 1, 2, 3},
                   {1, 4},
                   {static_cast<int>(capture::ConvertPath::sse2),
                    static_cast<int>(capture::ConvertPath::avx2)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two passes one after the other, through a full-size BGRA picture.
void BM_ScaleThenNv12(benchmark::State& state) {
  const Sizes s = kSizes[state.range(0)];
  const auto workers = static_cast<unsigned>(state.range(1));
  const auto src = picture(s.sw, s.sh);
  std::vector<std::uint8_t> scaled(std::size_t{s.w} * s.h * 4);
  std::vector<std::uint8_t> nv12(std::size_t{s.w} * s.h * 3 / 2);
  for (auto _ : state) {
    capture::scale_letterbox(src, s.sw * 4, s.sw, s.sh, scaled, s.w, s.h, workers);
    capture::bgra_to_nv12(scaled, s.w, s.h, nv12, workers);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_ScaleThenNv12)
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ScaleOnly(benchmark::State& state) {
  const Sizes s = kSizes[state.range(0)];
  const auto src = picture(s.sw, s.sh);
  std::vector<std::uint8_t> scaled(std::size_t{s.w} * s.h * 4);
  for (auto _ : state) {
    capture::scale_letterbox(src, s.sw * 4, s.sw, s.sh, scaled, s.w, s.h, 1);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_ScaleOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Nv12Only(benchmark::State& state) {
  const auto src = picture(1920, 1080);
  std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
  for (auto _ : state) {
    capture::bgra_to_nv12(src, 1920, 1080, nv12, 1);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_Nv12Only)->Unit(benchmark::kMillisecond);

// libyuv, loaded at run time so that the program never depends on it.
struct Yuv {
  using ScaleClip = int (*)(const std::uint8_t*, int, int, int, std::uint8_t*, int, int, int, int,
                            int, int, int, int);
  using ToNv12 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int, int,
                         int);
  ScaleClip scale_clip = nullptr;
  ToNv12 to_nv12 = nullptr;
  static const Yuv& get() {
    static const Yuv yuv = [] {
      Yuv y;
      if (void* lib = dlopen("libyuv.so.0", RTLD_NOW)) {
        y.scale_clip = reinterpret_cast<ScaleClip>(dlsym(lib, "ARGBScaleClip"));
        y.to_nv12 = reinterpret_cast<ToNv12>(dlsym(lib, "ARGBToNV12"));
      }
      return y;
    }();
    return yuv;
  }
};

void BM_LibyuvScaleAndNv12(benchmark::State& state) {
  const Yuv& yuv = Yuv::get();
  if (!yuv.scale_clip || !yuv.to_nv12) {
    state.SkipWithError("libyuv.so.0 not found");
    return;
  }
  const Sizes s = kSizes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const auto src = picture(s.sw, s.sh);
  const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
  std::vector<std::uint8_t> scaled(std::size_t{s.w} * s.h * 4);
  std::vector<std::uint8_t> nv12(std::size_t{s.w} * s.h * 3 / 2);
  constexpr int kFilterBox = 3;
  auto part = [&](int k) {
    const int rows = (h / 2 + threads - 1) / threads * 2;
    const int y0 = std::min(k * rows, h), y1 = std::min(y0 + rows, h);
    if (y0 >= y1) return;
    yuv.scale_clip(src.data(), static_cast<int>(s.sw * 4), static_cast<int>(s.sw),
                   static_cast<int>(s.sh), scaled.data(), w * 4, w, h, 0, y0, w, y1 - y0,
                   kFilterBox);
    yuv.to_nv12(scaled.data() + std::size_t(y0) * w * 4, w * 4, nv12.data() + std::size_t(y0) * w,
                w, nv12.data() + std::size_t(w) * h + std::size_t(y0 / 2) * w, w, w, y1 - y0);
  };
  for (auto _ : state) {
    if (threads == 1) {
      part(0);
    } else {
      std::vector<std::thread> pool;
      for (int k = 1; k < threads; ++k) pool.emplace_back(part, k);
      part(0);
      for (auto& t : pool) t.join();
    }
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_LibyuvScaleAndNv12)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CopyFrame1080p(benchmark::State& state) {
  const auto src = picture(1920, 1080);
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_CopyFrame1080p)->Unit(benchmark::kMillisecond);

// Moving content at 6 Mbit/s through the first encoder that opens (libx264 here).
void BM_EncodeFrame(benchmark::State& state) {
  const std::uint32_t w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = static_cast<std::uint32_t>(state.range(1));
  auto encoder =
      capture::create_encoder(platform::list_h264_encoders(), {w, h, 30, 6'000'000}, true);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  const auto bgra = picture(w + 64, h);
  std::vector<std::uint8_t> scaled(std::size_t{w} * h * 4);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 8; ++i) {
    // Eight pictures of content sliding sideways.
    capture::scale_letterbox(std::span(bgra).subspan(std::size_t(i) * 8 * 4), (w + 64) * 4, w, h,
                             scaled, w, h, 4);
    pictures.emplace_back(std::size_t{w} * h * 3 / 2);
    capture::bgra_to_nv12(scaled, w, h, pictures.back(), 4);
  }
  std::int64_t pts = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sent = encoder->encode(pictures[static_cast<std::size_t>(pts) % pictures.size()],
                                pts * 33'333, false);
    if (!sent) state.SkipWithError(sent.error().c_str());
    for (const auto& p : encoder->take_pending()) bytes += p.data.size();
    ++pts;
  }
  state.SetLabel(encoder->friendly_name());
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(pts ? pts : 1);
}
BENCHMARK(BM_EncodeFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
