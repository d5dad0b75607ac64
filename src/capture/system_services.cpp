/*
 * Fills a table of callables with the platform layer's functions once per process and hands out
 * the same shared, read-only table on each call.
 */
#include "capture/capture_thread.h"
#include "platform/windows.h"

namespace kestrin::capture {

std::shared_ptr<const CaptureServices> system_capture_services() {
  // The lambda runs on the first call only; the language makes concurrent first callers wait until
  // it has finished.
  static const auto services = [] {
    auto s = std::make_shared<CaptureServices>();
    s->list_monitors = platform::list_monitors;
    s->is_window = platform::is_window;
    s->is_minimised = platform::is_window_minimised;
    s->window_frame_bounds = platform::window_frame_bounds;
    s->window_rect = platform::window_rect;
    s->capture_supported = platform::frame_capture_supported;
    s->open_source = [](SourceKind kind, std::int64_t handle,
                        std::shared_ptr<platform::FrameSink> sink) {
      return platform::open_frame_source(kind, handle, std::move(sink));
    };
    s->encoders = platform::list_h264_encoders;
    return std::shared_ptr<const CaptureServices>(std::move(s));
  }();
  return services;
}

}  // namespace kestrin::capture
