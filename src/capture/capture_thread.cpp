/*
 * Turns a screen or window into encoded video packets on the page channel. Setup opens the source,
 * then the encoder, and reports the result before the loop begins. Each pass waits for the newest
 * frame in a slot shared with the frame handler, copies and encodes it, and from time to time
 * checks that the source still exists. The stop and key flags are shared with whoever supplied the
 * inputs, and the loop sets them itself too.
 */
#include "capture/capture_thread.h"

#include <algorithm>
#include <thread>

#include "capture/encoder.h"
#include "capture/frame_handler.h"
#include "capture/latest_frame.h"
#include "capture/messages.h"

namespace kestrin::capture {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRepeatStill{500};
constexpr milliseconds kWatchInterval{250};
// A hardware encoder that fails with 59 frames done is replaced; at 60 the failure ends the
// capture.
constexpr std::uint32_t kFallbackBefore = 60;

class CaptureLoop {
 public:
  CaptureLoop(CaptureThreadInputs& in, CaptureReady& ready)
      : in_(in), ready_(ready), services_(*in.services) {}

  void run() {
    auto latest = std::make_shared<LatestFrame>();
    const auto id = parse_source_id(in_.source_id);
    if (!id) return fail_setup("bad source id");
    if (!services_.capture_supported()) return fail_setup(kCaptureUnsupportedText);
    id_ = *id;
    auto handler = std::make_shared<FrameHandler>(latest, in_.out_w, in_.out_h,
                                                  FrameHandler::pacing_for(in_.fps));
    auto source = services_.open_source(id_.kind, id_.handle, handler);
    if (!source) return fail_setup(source.error());
    source_ = std::move(*source);
    auto encoder = create_encoder(services_.encoders(), config(), true);
    if (!encoder) {
      // The source is already open here, unlike on the earlier failure paths, so it has to be
      // stopped.
      source_->stop();
      return fail_setup("No video encoder could start (" + encoder.error() + ").");
    }
    encoder_.emplace(std::move(*encoder));
    ready_.send(ReadyInfo{encoder_->friendly_name(), encoder_->is_hardware()});

    loop(*latest);

    // Every exit from loop() arrives here, so a stop, an encoder error and a lost source share one
    // cleanup.
    source_->stop();
    encoder_->shutdown();
  }

 private:
  platform::H264Config config() const { return {in_.out_w, in_.out_h, in_.fps, in_.bitrate}; }

  void fail_setup(const std::string& text) { ready_.send(make_error(text)); }

  void state(std::string_view v, std::string_view msg = {}) { send_state(*in_.channel, v, msg); }

  void loop(LatestFrame& latest) {
    start_ = Clock::now();
    last_encode_ = start_;
    last_watch_ = start_;
    while (!in_.stop_flag->load()) {
      bool encode_now = false;
      {
        std::unique_lock lock(latest.mutex);
        if (wait_new_frame(latest, lock, last_seq_)) {
          const Frame& frame = *latest.slot;
          // Copied under the lock so that the slow encode can run without it; the copy also serves
          // for repeating a still picture.
          last_frame_.assign(frame.nv12.begin(), frame.nv12.end());
          // The first frame finds 0x0 stored and sends no message; a later change from 1280x720 to
          // 1280x800 sends "1280x800".
          if ((frame.content_w != content_w_ || frame.content_h != content_h_) &&
              (content_w_ != 0 || content_h_ != 0)) {
            state("resized",
                  std::to_string(frame.content_w) + "x" + std::to_string(frame.content_h));
          }
          content_w_ = frame.content_w;
          content_h_ = frame.content_h;
          last_seq_ = frame.seq;
          encode_now = true;
        }
      }
      // With no new frame, the last one is encoded again once 500 ms have passed since the last
      // successful encode. Before the first frame the copy is empty and nothing is sent.
      if (!encode_now && !last_frame_.empty() && Clock::now() - last_encode_ >= kRepeatStill) {
        encode_now = true;
      }
      if (encode_now) {
        const Outcome outcome = encode_last();
        if (outcome == Outcome::kLeave) return;
        if (outcome == Outcome::kSkipWatch) continue;
      }
      if (!watch()) return;
    }
  }

  enum class Outcome { kDone, kSkipWatch, kLeave };

  Outcome encode_last() {
    const auto elapsed = Clock::now() - start_;
    // Time since the loop began, taken at encoding, so a repeated picture still gets a later
    // timestamp.
    const std::int64_t pts_us =
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // Reads and clears in one step: a request that arrives during the encode stays set for the
    // next frame.
    const bool force_key = in_.key_flag->exchange(false);
    if (auto encoded = encoder_->encode(last_frame_, pts_us, force_key); !encoded) {
      return fall_back(encoded.error());
    }
    ++frames_;
    last_encode_ = Clock::now();
    for (const EncodedPacket& packet : encoder_->take_pending()) {
      const auto header = video_header(packet.is_key, packet.pts_us);
      if (!send_frame(*in_.channel, MessageKind::Video, header, packet.data)) {
        // Ends the capture through the flag that loop() tests at the top of its next pass.
        in_.stop_flag->store(true);
      }
    }
    return Outcome::kDone;
  }

  Outcome fall_back(const std::string& failure) {
    if (!encoder_->is_hardware() || frames_ >= kFallbackBefore) {
      state("error", failure);
      return Outcome::kLeave;
    }
    // Created before the old encoder is shut down, so that on failure encoder_ still holds one for
    // run() to shut down.
    auto software = create_encoder(services_.encoders(), config(), false);
    if (!software) {
      state("error", failure + "; " + software.error());
      return Outcome::kLeave;
    }
    encoder_->shutdown();
    encoder_.emplace(std::move(*software));
    // The failed encode may have used up a key request, and the new encoder's stream has to begin
    // with a key frame to be decodable.
    in_.key_flag->store(true);
    return in_.stop_flag->load() ? Outcome::kLeave : Outcome::kSkipWatch;
  }

  // False when the source is gone.
  bool watch() {
    const auto now = Clock::now();
    // Passes can come as fast as frames do; this keeps the system queries below to one round per
    // interval.
    if (now - last_watch_ <= kWatchInterval) return true;
    last_watch_ = now;
    bool gone = source_->closed();
    if (!gone && id_.kind == SourceKind::Screen) {
      const auto monitors = services_.list_monitors();
      const auto it = std::find_if(monitors.begin(), monitors.end(),
                                   [&](const auto& m) { return m.handle == id_.handle; });
      if (it == monitors.end()) {
        gone = true;
      } else {
        const std::int32_t w = it->rect.width();
        const std::int32_t h = it->rect.height();
        // The first check only records the size, as 0x0 means none is known yet.
        if ((screen_w_ != 0 || screen_h_ != 0) && (w != screen_w_ || h != screen_h_)) {
          state("resized", std::to_string(w) + "x" + std::to_string(h));
          in_.key_flag->store(true);
        }
        screen_w_ = w;
        screen_h_ = h;
      }
    } else if (!gone) {
      if (!services_.is_window(id_.handle)) {
        gone = true;
      } else {
        const bool minimised = services_.is_minimised(id_.handle);
        // Sent on changes only. The stored value starts as false, so a window that is minimised
        // from the outset is reported at the first check.
        if (minimised != last_minimised_) state(minimised ? "minimized" : "restored");
        last_minimised_ = minimised;
      }
    }
    if (gone) state("gone");
    return !gone;
  }

  CaptureThreadInputs& in_;
  CaptureReady& ready_;
  const CaptureServices& services_;
  SourceId id_;
  std::unique_ptr<platform::FrameSource> source_;
  std::optional<H264Encoder> encoder_;

  Clock::time_point start_;
  Clock::time_point last_encode_;
  Clock::time_point last_watch_;
  std::vector<std::uint8_t> last_frame_;
  std::uint64_t last_seq_ = 0;
  // Successful encodes, repeats included; a change of encoder does not reset it.
  std::uint32_t frames_ = 0;
  std::uint32_t content_w_ = 0;
  std::uint32_t content_h_ = 0;
  std::int32_t screen_w_ = 0;
  std::int32_t screen_h_ = 0;
  bool last_minimised_ = false;
};

}  // namespace

void capture_thread_main(CaptureThreadInputs inputs, CaptureReady ready) {
  // The loop keeps references to both parameters, so they must stay alive in this call until run()
  // returns.
  CaptureLoop loop(inputs, ready);
  loop.run();
}

}  // namespace kestrin::capture
