// Pictures for H.264 encoders, and their access units decoded again with libavcodec, for
// tests that check encoded streams.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::test_support {

// A gradient that slides and a bright square that moves, so every picture differs.
inline std::vector<std::uint8_t> moving_picture(std::uint32_t width, std::uint32_t height,
                                                int index) {
  std::vector<std::uint8_t> nv12(width * height * 3 / 2);
  const std::uint32_t square = std::min(width, height) / 4;
  const std::uint32_t left = (static_cast<std::uint32_t>(index) * 7) % (width - square);
  const std::uint32_t top = (static_cast<std::uint32_t>(index) * 3) % (height - square);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool inside = x >= left && x < left + square && y >= top && y < top + square;
      nv12[y * width + x] =
          inside ? 235 : static_cast<std::uint8_t>(16 + (x + y + index * 4) % 200);
    }
  }
  for (std::uint32_t i = width * height; i < nv12.size(); i += 2) {
    nv12[i] = static_cast<std::uint8_t>(100 + index % 50);
    nv12[i + 1] = 160;
  }
  return nv12;
}

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

struct DecodedStream {
  std::vector<DecodedPicture> pictures;
  int errors = 0;
};

// One packet per access unit (each unit's first `skip` bytes left out), as the page feeds its
// decoder; single-threaded so every picture comes out right after its unit. Parameter sets
// given apart go in as the decoder's extradata.
inline DecodedStream decode_h264(const std::vector<std::vector<std::uint8_t>>& units,
                                 std::size_t skip = 0,
                                 const std::vector<std::uint8_t>& parameter_sets = {}) {
  DecodedStream out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (!parameter_sets.empty()) {
    context->extradata = static_cast<std::uint8_t*>(
        av_mallocz(parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(parameter_sets.begin(), parameter_sets.end(), context->extradata);
    context->extradata_size = static_cast<int>(parameter_sets.size());
  }
  context->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      out.pictures.push_back({frame->width, frame->height, frame->pict_type == AV_PICTURE_TYPE_I,
                              frame->color_primaries, frame->colorspace, frame->color_range});
      av_frame_unref(frame);
    }
  };
  for (const auto& unit : units) {
    if (unit.size() < skip) {
      ++out.errors;
      continue;
    }
    packet->data = const_cast<std::uint8_t*>(unit.data() + skip);
    packet->size = static_cast<int>(unit.size() - skip);
    if (avcodec_send_packet(context, packet) < 0) ++out.errors;
    drain();
  }
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return out;
}

}  // namespace kestrin::test_support
