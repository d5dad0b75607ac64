// H.264 encoders through libavcodec: the hardware-backed ones it was built with (VA-API,
// NVENC, QSV, V4L2 M2M, ...) first, then libx264 and OpenH264 in software.
#include "platform/linux/encoder_avcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/h264_encoder.h"
#include "platform/linux/encoder_openh264.h"

namespace kestrin::platform {
namespace {

std::string av_error_text(std::string_view step, int code) {
  char message[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, message, sizeof message);
  return os_error_text(step, static_cast<std::uint32_t>(code), message);
}

bool supports_format(const AVCodec* codec, AVPixelFormat format) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

// A device-frames configuration (VA-API and the like), or none for encoders that take
// pictures from memory.
const AVCodecHWConfig* frames_config(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) return nullptr;
    if (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) return config;
  }
}

class AvCodec final : public H264Codec {
 public:
  ~AvCodec() override {
    if (context_) {
      // End of stream: whatever is still inside is dropped.
      avcodec_send_frame(context_, nullptr);
      while (avcodec_receive_packet(context_, packet_) == 0) av_packet_unref(packet_);
    }
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_frame_free(&device_frame_);
    avcodec_free_context(&context_);
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
  }

  Result<void> open(const AVCodec* codec, const H264Config& config, int threads) {
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_)
      return make_error(av_error_text("alloc", AVERROR(ENOMEM)));
    const auto fps = static_cast<int>(std::max<std::uint32_t>(config.fps, 1));
    context_->width = static_cast<int>(config.width);
    context_->height = static_cast<int>(config.height);
    context_->time_base = {1, 1'000'000};  // microseconds
    context_->framerate = {fps, 1};
    context_->bit_rate = config.bitrate;
    context_->rc_max_rate = config.bitrate;
    context_->rc_min_rate = config.bitrate;
    context_->rc_buffer_size = static_cast<int>(config.bitrate);  // one second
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

    const std::string_view name = codec->name;
    if (name == "libx264") {
      av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
      av_opt_set_int(context_->priv_data, "rc-lookahead", 0, 0);
      av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    } else {
      // Best effort for the others (names as their wrappers spell them).
      av_opt_set(context_->priv_data, "rc", "cbr", 0);
      av_opt_set_int(context_->priv_data, "zerolatency", 1, 0);
      av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
      av_opt_set_int(context_->priv_data, "low_power", 0, 0);
    }

    if (supports_format(codec, AV_PIX_FMT_NV12)) {
      context_->pix_fmt = AV_PIX_FMT_NV12;
    } else if (supports_format(codec, AV_PIX_FMT_YUV420P)) {
      context_->pix_fmt = AV_PIX_FMT_YUV420P;
    } else if (const AVCodecHWConfig* hw = frames_config(codec)) {
      if (int error = av_hwdevice_ctx_create(&device_, hw->device_type, nullptr, nullptr, 0);
          error < 0) {
        return make_error(av_error_text(
            std::string("hardware device ") + av_hwdevice_get_type_name(hw->device_type), error));
      }
      frames_ = av_hwframe_ctx_alloc(device_);
      if (!frames_) return make_error(av_error_text("hardware frames", AVERROR(ENOMEM)));
      auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
      frames->format = hw->pix_fmt;
      frames->sw_format = AV_PIX_FMT_NV12;
      frames->width = context_->width;
      frames->height = context_->height;
      frames->initial_pool_size = 4;
      if (int error = av_hwframe_ctx_init(frames_); error < 0) {
        return make_error(av_error_text("hardware frames", error));
      }
      context_->pix_fmt = hw->pix_fmt;
      context_->hw_frames_ctx = av_buffer_ref(frames_);
      device_frame_ = av_frame_alloc();
    } else {
      return make_error("set input type: the encoder takes neither NV12 nor I420 pictures");
    }
    if (int error = avcodec_open2(context_, codec, nullptr); error < 0) {
      return make_error(av_error_text("open", error));
    }
    // The stream's one picture buffer, filled again for every picture.
    frame_->format = frames_ ? AV_PIX_FMT_NV12 : context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    if (int error = av_frame_get_buffer(frame_, 0); error < 0) {
      return make_error(av_error_text("buf", error));
    }
    if (context_->extradata_size > 4 && context_->extradata[0] == 0) {
      // Annex-B parameter sets; an avcC record (first byte 1) is left to the first IDR.
      sequence_header_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    }
    return {};
  }

  std::vector<std::uint8_t> sequence_header() const override { return sequence_header_; }

  Result<void> send_picture(std::span<const std::uint8_t> nv12, std::int64_t pts_us,
                            bool force_key) override {
    const auto width = static_cast<std::size_t>(context_->width);
    const auto height = static_cast<std::size_t>(context_->height);
    if (nv12.size() < width * height * 3 / 2) return make_error("buf: picture too small");
    // Should the encoder still hold the last picture's buffer, the frame takes a new one
    // rather than write under it.
    if (int error = av_frame_make_writable(frame_); error < 0) {
      return make_error(av_error_text("buf", error));
    }
    copy_picture(nv12, width, height);
    AVFrame* input = frame_;
    if (frames_) {
      // Device surfaces come from the frames pool, which the encoder returns them to.
      av_frame_unref(device_frame_);
      if (int error = av_hwframe_get_buffer(frames_, device_frame_, 0); error < 0) {
        return make_error(av_error_text("buf", error));
      }
      if (int error = av_hwframe_transfer_data(device_frame_, frame_, 0); error < 0) {
        return make_error(av_error_text("upload", error));
      }
      input = device_frame_;
    }
    input->pts = pts_us;
    input->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    input->color_primaries = AVCOL_PRI_BT709;
    input->color_trc = AVCOL_TRC_BT709;
    input->colorspace = AVCOL_SPC_BT709;
    input->color_range = AVCOL_RANGE_MPEG;
    if (int error = avcodec_send_frame(context_, input); error < 0) {
      return make_error(av_error_text("process input", error));
    }
    return {};
  }

  Result<std::optional<H264Output>> receive() override {
    const int error = avcodec_receive_packet(context_, packet_);
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return std::optional<H264Output>{};
    if (error < 0) return make_error(av_error_text("process output", error));
    H264Output output;
    output.data.assign(packet_->data, packet_->data + packet_->size);
    output.pts_us = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
    av_packet_unref(packet_);
    return std::optional<H264Output>{std::move(output)};
  }

 private:
  void copy_picture(std::span<const std::uint8_t> nv12, std::size_t width, std::size_t height) {
    const std::uint8_t* luma = nv12.data();
    const std::uint8_t* chroma = nv12.data() + width * height;
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(frame_->data[0] + y * frame_->linesize[0], luma + y * width, width);
    }
    if (frame_->format == AV_PIX_FMT_NV12) {
      for (std::size_t y = 0; y < height / 2; ++y) {
        std::memcpy(frame_->data[1] + y * frame_->linesize[1], chroma + y * width, width);
      }
      return;
    }
    // I420: the interleaved chroma split into its two planes.
    for (std::size_t y = 0; y < height / 2; ++y) {
      const std::uint8_t* row = chroma + y * width;
      std::uint8_t* u = frame_->data[1] + y * frame_->linesize[1];
      std::uint8_t* v = frame_->data[2] + y * frame_->linesize[2];
      for (std::size_t x = 0; x < width / 2; ++x) {
        u[x] = row[2 * x];
        v[x] = row[2 * x + 1];
      }
    }
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* device_frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  std::vector<std::uint8_t> sequence_header_;
};

Result<std::unique_ptr<H264Codec>> open_codec(const AVCodec* codec, const H264Config& config,
                                              int threads) {
  auto encoder = std::make_unique<AvCodec>();
  if (auto opened = encoder->open(codec, config, threads); !opened) {
    return std::move(opened).take_error();
  }
  return std::unique_ptr<H264Codec>(std::move(encoder));
}

// The library's own chatter (a missing driver, the encoder's settings) is not for users;
// failures reach the page through the open() texts.
void quiet_library_log() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

H264EncoderCandidate candidate_for(const AVCodec* codec, bool hardware) {
  H264EncoderCandidate candidate;
  candidate.friendly_name = codec->long_name ? codec->long_name : codec->name;
  candidate.hardware = hardware;
  candidate.open = [codec](const H264Config& config) {
    return open_codec(codec, config, kAvcodecThreads);
  };
  return candidate;
}

bool is_software(std::string_view name) {
  return name == "libx264" || name == "libx264rgb" || name == "libopenh264";
}

}  // namespace

Result<std::unique_ptr<H264Codec>> open_avcodec_encoder(const char* name, const H264Config& config,
                                                        int threads) {
  quiet_library_log();
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return make_error(std::string("open: no encoder ") + name);
  return open_codec(codec, config, threads);
}

std::vector<H264EncoderCandidate> list_h264_encoders() {
  quiet_library_log();
  std::vector<H264EncoderCandidate> candidates;
  void* iterator = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&iterator)) {
    if (codec->id != AV_CODEC_ID_H264 || !av_codec_is_encoder(codec) || is_software(codec->name)) {
      continue;
    }
    candidates.push_back(candidate_for(codec, true));
  }
  for (const char* name : {"libx264", "libopenh264"}) {
    if (const AVCodec* codec = avcodec_find_encoder_by_name(name)) {
      candidates.push_back(candidate_for(codec, false));
    }
  }
  // Debian's libavcodec comes without the OpenH264 wrapper: drive the library directly.
  if (!avcodec_find_encoder_by_name("libopenh264")) candidates.push_back(openh264_candidate());
  return candidates;
}

}  // namespace kestrin::platform
