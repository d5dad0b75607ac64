// End to end on a real X server (run under Xvfb): a window redrawn at 30 fps is captured,
// scaled, converted, encoded and sent; the latency is from the draw (after the server has
// it) to the message on the channel. Also the CPU time the process spends per second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

class TimingChannel : public shell::PageChannel {
 public:
  std::uint64_t id() const override { return 1; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    if (!message.empty() && message[0] == 1) {
      std::lock_guard lock(mutex);
      arrivals.push_back(Clock::now());
    }
    return {};
  }
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureLatency(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!display) {
    state.SkipWithError("no X display (run under scripts/test's gui session)");
    return;
  }
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, BlackPixel(display, screen));
  XMapWindow(display, window);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const GC gc = XCreateGC(display, window, 0, nullptr);

  std::vector<double> latencies_ms;
  double cpu_per_second = 0;
  capture::CaptureState capture_state;
  for (auto _ : state) {
    auto channel = std::make_shared<TimingChannel>();
    auto started = capture::start_session(
        capture_state, {"window:" + std::to_string(window), 1080, 30, 6'000'000, false}, channel,
        capture::system_capture_services());
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<Clock::time_point> draws;
    const double cpu_before = cpu_seconds();
    const auto begin = Clock::now();
    for (int i = 0; i < 150; ++i) {
      const auto due = begin + std::chrono::microseconds(33'333) * i;
      std::this_thread::sleep_until(due);
      XSetForeground(display, gc, 0x203040 + static_cast<unsigned long>(i * 0x010203));
      XFillRectangle(display, window, gc, (i * 13) % std::max(width - 200, 1), height / 3, 200,
                     height / 3);
      XSync(display, False);
      draws.push_back(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    cpu_per_second = (cpu_seconds() - cpu_before) / seconds;
    capture::stop_session(capture_state);
    // Each picture after a draw shows that draw (or a later one): its delay from the latest
    // draw before it.
    std::lock_guard lock(channel->mutex);
    for (const auto& arrival : channel->arrivals) {
      auto it = std::upper_bound(draws.begin(), draws.end(), arrival);
      if (it == draws.begin()) continue;
      const auto draw = *std::prev(it);
      if (arrival - draw > std::chrono::milliseconds(200)) continue;  // a still repeat
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrival - draw).count());
    }
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["p99_ms"] =
      latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  state.counters["pictures"] = static_cast<double>(latencies_ms.size());
  state.counters["cpu_s_per_s"] = cpu_per_second;
}
BENCHMARK(BM_CaptureLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
