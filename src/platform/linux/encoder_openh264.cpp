// OpenH264 as a second software H.264 encoder: NV12 pictures are split into I420 and
// encoded one at a time; every picture gives one access unit.
#include "platform/linux/encoder_openh264.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrin::platform {
namespace {

std::string_view result_message(int code) {
  switch (code) {
    case cmInitParaError:
      return "invalid parameters";
    case cmUnknownReason:
      return "unknown reason";
    case cmMallocMemeError:
      return "out of memory";
    case cmInitExpected:
      return "the encoder is not initialised";
    case cmUnsupportedData:
      return "unsupported data";
    default:
      return {};
  }
}

std::string openh264_error_text(std::string_view step, int code) {
  return os_error_text(step, static_cast<std::uint32_t>(code), result_message(code));
}

class OpenH264Codec final : public H264Codec {
 public:
  ~OpenH264Codec() override {
    if (encoder_) {
      if (initialised_) encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  Result<void> open(const H264Config& config, int threads) {
    if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2) {
      return make_error("set input type: the picture size must be even and not empty");
    }
    if (int error = WelsCreateSVCEncoder(&encoder_); error != 0 || !encoder_) {
      encoder_ = nullptr;
      return make_error(openh264_error_text("alloc", error ? error : cmMallocMemeError));
    }
    // Its log goes to stderr; failures reach the page through the texts below instead.
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    if (int error = encoder_->GetDefaultParams(&params); error != cmResultSuccess) {
      return make_error(openh264_error_text("open", error));
    }
    width_ = static_cast<int>(config.width);
    height_ = static_cast<int>(config.height);
    const auto fps = std::max<std::uint32_t>(config.fps, 1);
    const auto bitrate = static_cast<int>(std::min<std::uint32_t>(config.bitrate, INT32_MAX));
    threads = std::clamp(threads, 1, 16);

    // The real-time camera mode: its screen-content mode took four to five times as long per
    // picture on a page of text with a moving box, close to a whole frame interval at 1080p.
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = width_;
    params.iPicHeight = height_;
    params.iTargetBitrate = bitrate;
    params.iMaxBitrate = bitrate;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = static_cast<float>(fps);
    params.iTemporalLayerNum = 1;  // no hierarchy: every picture is a reference, no B-frames
    params.iSpatialLayerNum = 1;
    params.uiIntraPeriod = fps * 4;
    params.iNumRefFrame = 1;
    params.eSpsPpsIdStrategy = CONSTANT_ID;  // the sequence header stays valid for every IDR
    params.bPrefixNalAddingCtrl = false;
    params.bEnableSSEI = false;
    params.bEnableFrameSkip = false;  // one access unit for every picture
    params.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    params.iComplexityMode = LOW_COMPLEXITY;
    params.bEnableDenoise = false;
    params.bEnableBackgroundDetection = false;
    params.bEnableSceneChangeDetect = false;  // key frames only every 4 s or when asked
    params.bEnableFrameCroppingFlag = true;

    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = width_;
    layer.iVideoHeight = height_;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned int>(threads);
    // BT.709, limited range, square pixels.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    layer.bAspectRatioPresent = true;
    layer.eAspectRatio = ASP_1x1;

    if (int error = encoder_->InitializeExt(&params); error != cmResultSuccess) {
      return make_error(openh264_error_text("open", error));
    }
    initialised_ = true;
    int format = videoFormatI420;
    if (int error = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        error != cmResultSuccess) {
      return make_error(openh264_error_text("set input type", error));
    }

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder_->EncodeParameterSets(&info) == cmResultSuccess) {
      append_layers(info, sequence_header_);
    }  // else the capture side takes them from the first IDR

    chroma_.resize(static_cast<std::size_t>(width_ / 2) * static_cast<std::size_t>(height_ / 2) *
                   2);
    return {};
  }

  std::vector<std::uint8_t> sequence_header() const override { return sequence_header_; }

  Result<void> send_picture(std::span<const std::uint8_t> nv12, std::int64_t pts_us,
                            bool force_key) override {
    const auto width = static_cast<std::size_t>(width_);
    const auto height = static_cast<std::size_t>(height_);
    if (nv12.size() < width * height * 3 / 2) return make_error("buf: picture too small");
    // I420: the interleaved chroma split into its two planes, in a buffer kept for the stream.
    const std::size_t half_width = width / 2;
    const std::size_t plane = half_width * (height / 2);
    const std::uint8_t* interleaved = nv12.data() + width * height;
    std::uint8_t* u = chroma_.data();
    std::uint8_t* v = chroma_.data() + plane;
    for (std::size_t i = 0; i < plane; ++i) {
      u[i] = interleaved[2 * i];
      v[i] = interleaved[2 * i + 1];
    }

    SSourcePicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width_;
    picture.iPicHeight = height_;
    picture.iStride[0] = width_;
    picture.iStride[1] = picture.iStride[2] = width_ / 2;
    // The encoder only reads the picture.
    picture.pData[0] = const_cast<std::uint8_t*>(nv12.data());
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = pts_us / 1000;  // milliseconds, for its rate control

    if (force_key) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int error = encoder_->EncodeFrame(&picture, &info); error != cmResultSuccess) {
      return make_error(openh264_error_text("process input", error));
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
      return {};  // nothing came out for this picture
    }
    H264Output output;
    output.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
    append_layers(info, output.data);
    output.pts_us = pts_us;
    if (!output.data.empty()) pending_ = std::move(output);
    return {};
  }

  Result<std::optional<H264Output>> receive() override {
    std::optional<H264Output> output = std::move(pending_);
    pending_.reset();
    return output;
  }

 private:
  // Each layer holds its NAL units back to back, start codes included.
  static void append_layers(const SFrameBSInfo& info, std::vector<std::uint8_t>& out) {
    for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) {
        size += static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
      }
      if (size) out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
  }

  ISVCEncoder* encoder_ = nullptr;
  bool initialised_ = false;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> chroma_;  // U plane, then V plane
  std::vector<std::uint8_t> sequence_header_;
  std::optional<H264Output> pending_;
};

}  // namespace

Result<std::unique_ptr<H264Codec>> open_openh264(const H264Config& config, int threads) {
  auto codec = std::make_unique<OpenH264Codec>();
  if (auto opened = codec->open(config, threads); !opened) return std::move(opened).take_error();
  return std::unique_ptr<H264Codec>(std::move(codec));
}

H264EncoderCandidate openh264_candidate() {
  H264EncoderCandidate candidate;
  candidate.friendly_name = "OpenH264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10";
  candidate.hardware = false;
  candidate.open = [](const H264Config& config) { return open_openh264(config); };
  return candidate;
}

}  // namespace kestrin::platform
