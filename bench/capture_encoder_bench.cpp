// The two software H.264 encoders side by side on the same moving pictures at 6 Mbit/s,
// OpenH264's thread count (one slice per thread) at 720p and 1080p, and the program's libx264
// encoder against bare libavcodec with the same settings.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "capture/convert.h"
#include "platform/h264_encoder.h"
#include "platform/linux/encoder_avcodec.h"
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

// libx264 through libavcodec by hand, with the settings of src/platform/linux/encoder_avcodec.cpp
// written out again and one frame allocated once: what a picture costs at the least.
class BareX264 {
 public:
  BareX264(const platform::H264Config& config, int threads) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    context_ = avcodec_alloc_context3(codec);
    const auto fps = static_cast<int>(config.fps);
    context_->width = static_cast<int>(config.width);
    context_->height = static_cast<int>(config.height);
    context_->time_base = {1, 1'000'000};
    context_->framerate = {fps, 1};
    context_->bit_rate = config.bitrate;
    context_->rc_max_rate = config.bitrate;
    context_->rc_min_rate = config.bitrate;
    context_->rc_buffer_size = static_cast<int>(config.bitrate);
    context_->gop_size = fps * 4;
    context_->max_b_frames = 0;
    context_->color_primaries = AVCOL_PRI_BT709;
    context_->color_trc = AVCOL_TRC_BT709;
    context_->colorspace = AVCOL_SPC_BT709;
    context_->color_range = AVCOL_RANGE_MPEG;
    context_->sample_aspect_ratio = {1, 1};
    context_->field_order = AV_FIELD_PROGRESSIVE;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_GLOBAL_HEADER;
    context_->thread_count = threads;
    context_->pix_fmt = AV_PIX_FMT_NV12;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context_->priv_data, "rc-lookahead", 0, 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    if (avcodec_open2(context_, codec, nullptr) < 0) return;
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = context_->width;
    frame_->height = context_->height;
    frame_->color_primaries = AVCOL_PRI_BT709;
    frame_->color_trc = AVCOL_TRC_BT709;
    frame_->colorspace = AVCOL_SPC_BT709;
    frame_->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame_, 0) < 0) av_frame_free(&frame_);
    packet_ = av_packet_alloc();
  }
  ~BareX264() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  BareX264(const BareX264&) = delete;
  BareX264& operator=(const BareX264&) = delete;

  bool is_open() const { return frame_ && packet_; }
  Bytes sequence_header() const {
    return Bytes(context_->extradata, context_->extradata + context_->extradata_size);
  }

  // One NV12 picture in; the bytes of the access units it gives are added to `out`.
  bool encode(const Bytes& nv12, std::int64_t pts_us, Bytes& out) {
    if (av_frame_make_writable(frame_) < 0) return false;
    const auto w = static_cast<std::size_t>(context_->width);
    const auto h = static_cast<std::size_t>(context_->height);
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(frame_->data[0] + y * frame_->linesize[0], &nv12[y * w], w);
    }
    for (std::size_t y = 0; y < h / 2; ++y) {
      std::memcpy(frame_->data[1] + y * frame_->linesize[1], &nv12[(h + y) * w], w);
    }
    frame_->pts = pts_us;
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0) return false;
    while (avcodec_receive_packet(context_, packet_) == 0) {
      out.insert(out.end(), packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
    }
    return true;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// One picture through the program's encoder; the bytes it gives are added to `out`.
bool encode_ours(platform::H264Codec& codec, const Bytes& nv12, std::int64_t pts_us, Bytes& out) {
  if (!codec.send_picture(nv12, pts_us, false)) return false;
  for (;;) {
    auto received = codec.receive();
    if (!received) return false;
    if (!*received) return true;
    out.insert(out.end(), (*received)->data.begin(), (*received)->data.end());
  }
}

// Whether the baseline's settings are the program's: with one thread libx264 gives the same
// bytes for the same settings and pictures.
bool baseline_matches_program(const std::vector<Bytes>& pictures,
                              const platform::H264Config& config) {
  auto ours = platform::open_avcodec_encoder("libx264", config, 1);
  BareX264 bare(config, 1);
  if (!ours || !bare.is_open()) return false;
  Bytes ours_bytes = (*ours)->sequence_header(), bare_bytes = bare.sequence_header();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto pts = static_cast<std::int64_t>(i) * 33'333;
    if (!encode_ours(**ours, pictures[i], pts, ours_bytes) ||
        !bare.encode(pictures[i], pts, bare_bytes)) {
      return false;
    }
  }
  return ours_bytes == bare_bytes;
}

double median_ms(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  return seconds[seconds.size() / 2] * 1000;
}

// The program's libx264 encoder and the bare baseline take turns on the same pictures (which
// goes first alternates), so that the machine's load falls on both alike; the counters are
// the median time a picture of each and their ratio, ours / bare. range(2): 0 sliding
// content, 1 a still page with a moving box.
void BM_Libx264AgainstBareLibavcodec(benchmark::State& state) {
  const platform::H264Config config{static_cast<std::uint32_t>(state.range(0)),
                                    static_cast<std::uint32_t>(state.range(1)), 30, 6'000'000};
  const bool desktop = state.range(2) != 0;
  const auto pictures = desktop ? desktop_pictures(config.width, config.height)
                                : sliding_pictures(config.width, config.height);
  if (!baseline_matches_program(pictures, config)) {
    state.SkipWithError("the baseline's bytes are not the program's: their settings differ");
    return;
  }
  auto ours = platform::open_avcodec_encoder("libx264", config);
  BareX264 bare(config, platform::kAvcodecThreads);
  if (!ours || !bare.is_open()) {
    state.SkipWithError("libx264 does not open");
    return;
  }
  std::vector<double> ours_seconds, bare_seconds;
  Bytes ours_bytes, bare_bytes;
  std::int64_t index = 0;
  const auto timed = [&](auto&& encode, std::vector<double>& seconds) {
    const auto start = std::chrono::steady_clock::now();
    const bool encoded = encode();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return encoded;
  };
  for (auto _ : state) {
    const Bytes& picture = pictures[static_cast<std::size_t>(index) % pictures.size()];
    const std::int64_t pts = index * 33'333;
    ours_bytes.clear();
    bare_bytes.clear();
    const auto run_ours = [&] { return encode_ours(**ours, picture, pts, ours_bytes); };
    const auto run_bare = [&] { return bare.encode(picture, pts, bare_bytes); };
    const bool encoded = index % 2 == 0
                             ? timed(run_ours, ours_seconds) && timed(run_bare, bare_seconds)
                             : timed(run_bare, bare_seconds) && timed(run_ours, ours_seconds);
    if (!encoded) {
      state.SkipWithError("a picture failed to encode");
      return;
    }
    ++index;
  }
  // The first round of pictures warms both encoders up.
  const auto warm = std::min<std::size_t>(pictures.size(), ours_seconds.size());
  ours_seconds.erase(ours_seconds.begin(),
                     ours_seconds.begin() + static_cast<std::ptrdiff_t>(warm));
  bare_seconds.erase(bare_seconds.begin(),
                     bare_seconds.begin() + static_cast<std::ptrdiff_t>(warm));
  const double ours_ms = median_ms(ours_seconds), bare_ms = median_ms(bare_seconds);
  state.counters["ours_ms"] = ours_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = bare_ms > 0 ? ours_ms / bare_ms : 0;
  state.SetLabel(desktop ? "still page" : "moving");
}
BENCHMARK(BM_Libx264AgainstBareLibavcodec)
    ->ArgsProduct({{1280}, {720}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}})
    ->Iterations(248)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
