#include "capture/session.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "capture/source_id.h"

namespace kestrin::capture {
namespace {

void end_session(CaptureSession& session) {
  session.stop_flag->store(true);
  if (session.audio_handle) {
    stop_audio(*session.audio_handle);
    session.audio_handle.reset();
  }
  if (session.capture_thread.joinable()) session.capture_thread.join();
}

struct SourceSize {
  std::int32_t w = 0;
  std::int32_t h = 0;
};

Result<SourceSize> find_source_size(const SourceId& id, const CaptureServices& services) {
  if (id.kind == SourceKind::Screen) {
    const auto monitors = services.list_monitors();
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const auto& m) { return m.handle == id.handle; });
    if (it == monitors.end()) return make_error("that screen is gone");
    return SourceSize{it->rect.width(), it->rect.height()};
  }
  if (!services.is_window(id.handle)) return make_error("That window is gone.");
  if (services.is_minimised(id.handle)) {
    return make_error("That window is minimised. Bring it up on screen, then share it.");
  }
  auto rect = services.window_frame_bounds(id.handle);
  if (!rect) rect = services.window_rect(id.handle);
  if (!rect) return make_error("That window is gone.");
  return SourceSize{rect->width(), rect->height()};
}

}  // namespace

std::string StartResult::to_json() const {
  json::Writer writer;
  writer.begin_object()
      .key("width")
      .number(std::uint64_t{width})
      .key("height")
      .number(std::uint64_t{height})
      .key("fps")
      .number(std::uint64_t{fps})
      .key("encoder")
      .string(encoder)
      .key("hardware")
      .boolean(hardware)
      .key("audio")
      .optional_string(audio)
      .key("audioError")
      .optional_string(audio_error)
      .end_object();
  return writer.take();
}

CaptureState::~CaptureState() {
  stop_session(*this);
  late_starts.join_all();
}

void stop_session(CaptureState& state) {
  std::optional<CaptureSession> session = std::exchange(*state.slot.lock(), std::nullopt);
  if (session) end_session(*session);
}

Result<StartResult> start_session(CaptureState& state, const StartArgs& args,
                                  std::shared_ptr<shell::PageChannel> channel,
                                  std::shared_ptr<const CaptureServices> services,
                                  std::shared_ptr<const AudioServices> audio) {
  stop_session(state);
  const std::uint32_t fps = std::clamp<std::uint32_t>(args.fps, 5, 60);
  const auto id = parse_source_id(args.id);
  if (!id) return make_error("bad source id");
  auto size = find_source_size(*id, *services);
  if (!size) return std::move(size).take_error();
  if (size->w <= 0 || size->h <= 0) {
    return make_error(
        "That window has nothing to show (it may be minimised). Bring it up and try again.");
  }
  const OutputSize out = output_size(size->w, size->h, args.tierH);

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto key_flag = std::make_shared<std::atomic<bool>>(true);
  const auto deadline = std::chrono::steady_clock::now() + services->ready_timeout;
  auto inputs = std::make_shared<CaptureThreadInputs>(
      CaptureThreadInputs{args.id, out.width, out.height, fps,
                          std::clamp<std::uint32_t>(args.bitrate, 500'000, 80'000'000), stop_flag,
                          key_flag, channel, services});
  auto started = start_with_first_report<Result<ReadyInfo>>(
      {"kestrin-capture", 0}, deadline, [inputs = std::move(inputs)](CaptureReady ready) {
        capture_thread_main(std::move(*inputs), std::move(ready));
      });
  if (!started) return std::move(started).take_error();
  std::optional<Result<ReadyInfo>>& reply = started->report;
  if (!reply) {
    stop_flag->store(true);
    state.late_starts.keep(std::move(started->thread));
    return make_error("capture did not start in time");
  }
  if (!*reply) {
    stop_flag->store(true);
    started->thread.join();
    return std::move(*reply).take_error();
  }
  Thread thread = std::move(started->thread);

  StartResult result{out.width,          out.height,   fps,         (*reply)->encoder,
                     (*reply)->hardware, std::nullopt, std::nullopt};
  std::optional<AudioHandle> audio_handle;
  if (args.audio) {
    AudioChoice choice = choose_audio(state.late_starts, id->kind, id->handle, std::move(channel),
                                      audio ? std::move(audio) : system_audio_services());
    audio_handle = std::move(choice.handle);
    result.audio = std::move(choice.audio);
    result.audio_error = std::move(choice.audio_error);
  }

  std::optional<CaptureSession> displaced;
  {
    auto slot = state.slot.lock();
    displaced = std::exchange(
        *slot, CaptureSession{stop_flag, key_flag, std::move(thread), std::move(audio_handle)});
  }
  if (displaced) end_session(*displaced);
  return result;
}

Result<std::string> capture_start(CaptureState& state, StartArgs args,
                                  std::shared_ptr<shell::PageChannel> on_data) {
  auto started = start_session(state, args, std::move(on_data), system_capture_services());
  if (!started) return std::move(started).take_error();
  return started->to_json();
}

Result<std::string> capture_stop(CaptureState& state) {
  stop_session(state);
  return std::string("null");
}

std::string capture_key(CaptureState& state) {
  auto slot = state.slot.lock();
  if (*slot) (*slot)->key_flag->exchange(true);
  return "null";
}

}  // namespace kestrin::capture
