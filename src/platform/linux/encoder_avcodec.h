#pragma once

#include <memory>

#include "base/result.h"
#include "platform/h264_encoder.h"

namespace kestrin::platform {

// libx264 measured at 1080p: 4 threads encode a picture about twice as fast as one thread
// per core, which loses to synchronisation on machines with many cores.
inline constexpr int kAvcodecThreads = 4;

// libavcodec's encoder of that name (e.g. "libx264") opened for one stream with the given
// encoder threads. libx264 gives the same bytes for the same pictures only with one thread:
// with more, its rate control reads the other threads' progress.
Result<std::unique_ptr<H264Codec>> open_avcodec_encoder(const char* name, const H264Config& config,
                                                        int threads = kAvcodecThreads);

}  // namespace kestrin::platform
