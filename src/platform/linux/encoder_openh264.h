#pragma once

#include <memory>

#include "base/result.h"
#include "platform/h264_encoder.h"

namespace kestrin::platform {

// Threads (and slices) per OpenH264 picture, by measurement (bench/capture_encoder_bench.cpp):
// from 1 to 4 threads 720p went from 8.3 to 4.0 ms a picture and 1080p from 17.4 to 6.7 ms;
// 8 threads were slower again.
inline constexpr int kOpenH264Threads = 4;

// OpenH264 through its own API: I420 pictures, constant bit rate, one access unit
// per picture. Used when libavcodec was built without its wrapper.
Result<std::unique_ptr<H264Codec>> open_openh264(const H264Config& config,
                                                 int threads = kOpenH264Threads);

H264EncoderCandidate openh264_candidate();

}  // namespace kestrin::platform
