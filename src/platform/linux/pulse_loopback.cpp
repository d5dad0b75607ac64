// Sound loopback through a PulseAudio server (or PipeWire's, which speaks the same protocol).
// One program's sound, or everything but one process tree, is the monitor streams of the
// matching sink inputs (each bound with pa_stream_set_monitor_stream), mixed into one track;
// all sound is the default sink's monitor source.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_loopback.h"
#include "platform/linux/pulse_mixer.h"
#include "platform/process_tree.h"

namespace kestrin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kFrameBytes = 8;  // two 32-bit floats
const pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};
// Monitor streams of a sink input need a server of protocol 13 or later.
constexpr std::uint32_t kMonitorStreamProtocol = 13;
// The key of the default sink's monitor stream (sink input indexes never reach it).
constexpr std::uint32_t kDefaultMonitorKey = PA_INVALID_INDEX;
constexpr auto kDefaultOutputTimeout = 5s;
constexpr auto kStreamReadyTimeout = 3s;
// With several programs mixed, how long the mix waits for a late one.
constexpr std::int64_t kMixHoldFrames = kRate * 30 / 1000;
// The most frames handed out as one packet.
constexpr std::uint32_t kMaxPacketFrames = kRate / 10;

std::int64_t clock_frame() {
  const auto since = Clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since).count() * kRate / 1'000'000;
}

std::string pulse_text(std::string_view step, int code) {
  return os_error_text(step, static_cast<std::uint32_t>(code), pa_strerror(code));
}

// A threaded main loop with a context on it. The loop's lock guards every PulseAudio object;
// callbacks run on the loop's thread with it held.
class PulseConnection {
 public:
  PulseConnection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_set_name(loop_, "kestrin-pulse");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestrin");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                            "Kestrin sound capture", props);
    pa_proplist_free(props);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    shutdown();
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Disconnects and ends the loop's thread: no callback runs after this. Callers tear down
  // their streams first (under lock()).
  void shutdown() {
    if (context_ != nullptr && !shut_down_) {
      lock();
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      unlock();
    }
    shut_down_ = true;
    if (loop_ != nullptr && running_) pa_threaded_mainloop_stop(loop_);
    running_ = false;
  }

  // Starts connecting and returns at once; `on_state` runs on the loop's thread, with the lock
  // held, at each change of the context's state. An error text when it could not start.
  std::optional<std::string> connect_async(std::function<void(pa_context_state_t)> on_state) {
    if (loop_ == nullptr || context_ == nullptr) {
      return "pa_context_new: cannot create the sound server context";
    }
    on_state_ = std::move(on_state);
    pa_context_set_state_callback(context_, &PulseConnection::on_change_context, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pulse_text("pa_context_connect", pa_context_errno(context_));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return "pa_threaded_mainloop_start: cannot start its thread";
    }
    running_ = true;
    return std::nullopt;
  }

  struct ConnectFailure {
    bool timed_out = false;
    std::string message;
  };
  // Connects without starting a server of our own; waits until `deadline`.
  std::optional<ConnectFailure> connect(Clock::time_point deadline) {
    if (loop_ == nullptr || context_ == nullptr) {
      return ConnectFailure{false, "pa_context_new: cannot create the sound server context"};
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_change_context, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return ConnectFailure{false, pulse_text("pa_context_connect", pa_context_errno(context_))};
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return ConnectFailure{false, "pa_threaded_mainloop_start: cannot start its thread"};
    }
    running_ = true;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = wait_until(
        [&] {
          state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (!settled) return ConnectFailure{true, {}};
    if (state != PA_CONTEXT_READY) {
      lock();
      const int code = pa_context_errno(context_);
      unlock();
      return ConnectFailure{false, pulse_text("pa_context_connect", code)};
    }
    return std::nullopt;
  }

  // Tests `done` under the loop's lock each time something happened, until it holds or
  // `deadline` passes.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) {
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard guard(mutex_);
        seen = generation_;
      }
      lock();
      const bool ok = done();
      unlock();
      if (ok) return true;
      std::unique_lock guard(mutex_);
      if (!changed_.wait_until(guard, deadline, [&] { return generation_ != seen; })) return false;
    }
  }

  // Waits for an operation to finish; false when it was cancelled or ran out of time. Takes
  // the operation over.
  bool finish(pa_operation* operation, Clock::time_point deadline) {
    if (operation == nullptr) return false;
    lock();
    pa_operation_set_state_callback(operation, &PulseConnection::on_change_operation, this);
    unlock();
    pa_operation_state_t state = PA_OPERATION_RUNNING;
    wait_until(
        [&] {
          state = pa_operation_get_state(operation);
          return state != PA_OPERATION_RUNNING;
        },
        deadline);
    lock();
    if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    unlock();
    return state == PA_OPERATION_DONE;
  }

  void notify() {
    {
      std::lock_guard guard(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  pa_context* context() const { return context_; }
  int last_error() const { return pa_context_errno(context_); }

 private:
  static void on_change_context(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->on_state_) self->on_state_(pa_context_get_state(context));
    self->notify();
  }
  static void on_change_operation(pa_operation*, void* self) {
    static_cast<PulseConnection*>(self)->notify();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(pa_context_state_t)> on_state_;
  bool running_ = false;
  bool shut_down_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

std::optional<std::uint32_t> parse_pid(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [rest, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || rest != end || pid == 0) return std::nullopt;
  return pid;
}

// The streams of one capture and their mix. The watching connection follows the sinks and
// sink inputs; its lock guards the capture list. Each monitor stream has a connection of its
// own: PipeWire's server hands a stream that joins a connection with others running its data
// in bursts, which the mix cannot place without holes. A capture's connection lock guards its
// stream; it is taken inside the watching connection's lock, never around it. The mix is
// guarded by mix_mutex_, taken inside either, never around.
class PulseLoopbackStream final : public LoopbackStream {
 public:
  // The sound of the tree of `root` (include) or of all but it.
  PulseLoopbackStream(std::unique_ptr<PulseConnection> connection, std::uint32_t root, bool include)
      : connection_(std::move(connection)), root_(root), include_(include), tree_mode_(true) {}
  // The default sink's monitor source.
  PulseLoopbackStream(std::unique_ptr<PulseConnection> connection, std::string monitor_source)
      : connection_(std::move(connection)),
        tree_mode_(false),
        default_source_(std::move(monitor_source)) {}

  ~PulseLoopbackStream() override {
    connection_->lock();
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    for (auto& [key, capture] : captures_) release(*capture);
    captures_.clear();
    closed_ = true;
    connection_->unlock();
    connection_->shutdown();
  }

  // Process loopback: learns the sinks and the sink inputs there are, and follows both.
  std::optional<LoopbackFailure> watch(Clock::time_point deadline) {
    connection_->lock();
    pa_context* context = connection_->context();
    pa_context_set_subscribe_callback(context, &PulseLoopbackStream::on_event, this);
    pa_operation* subscribed =
        pa_context_subscribe(context,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                 PA_SUBSCRIPTION_MASK_SINK),
                             nullptr, nullptr);
    // Our own client's record comes first (the server answers in order): on PipeWire it
    // names the PulseAudio-protocol server's process, which no program is taken for.
    pa_operation* own = pa_context_get_client_info(context, pa_context_get_index(context),
                                                   &PulseLoopbackStream::on_own_client, this);
    pa_operation* sinks =
        pa_context_get_sink_info_list(context, &PulseLoopbackStream::on_sink, this);
    pa_operation* inputs =
        pa_context_get_sink_input_info_list(context, &PulseLoopbackStream::on_sink_input, this);
    const int code = connection_->last_error();
    connection_->unlock();
    const auto failed = [&](const char* step) {
      return LoopbackFailure{LoopbackStep::ActivateResult, pulse_text(step, code)};
    };
    if (subscribed == nullptr) return failed("pa_context_subscribe");
    if (own == nullptr) return failed("pa_context_get_client_info");
    if (sinks == nullptr) return failed("pa_context_get_sink_info_list");
    if (inputs == nullptr) return failed("pa_context_get_sink_input_info_list");
    // The streams that name no process wait for their clients' records.
    const bool done = connection_->finish(subscribed, deadline) &&
                      connection_->finish(own, deadline) && connection_->finish(sinks, deadline) &&
                      connection_->finish(inputs, deadline) &&
                      connection_->wait_until([&] { return asking_.empty(); }, deadline);
    if (!done) {
      if (Clock::now() >= deadline) return LoopbackFailure{LoopbackStep::TimedOut, {}};
      connection_->lock();
      const int late = connection_->last_error();
      connection_->unlock();
      return LoopbackFailure{LoopbackStep::ActivateResult,
                             pulse_text("pa_context_get_sink_input_info_list", late)};
    }
    return std::nullopt;
  }

  Result<void> initialize() override {
    connection_->lock();
    joining_ = true;
    if (!tree_mode_) {
      wanted_[kDefaultMonitorKey] = PA_INVALID_INDEX;
    }
    for (const auto& [input, sink] : wanted_) ensure_capture(input);
    connection_->unlock();

    // Each stream is ready, or has failed; one that failed while its sink input is still
    // there is a real failure, reported when no stream came up at all.
    std::size_t ready = 0;
    std::size_t failed = 0;
    std::string failure;
    connection_->wait_until(
        [&] {
          ready = failed = 0;
          for (const auto& [input, sink] : wanted_) {
            const auto it = captures_.find(input);
            if (it == captures_.end()) continue;
            Capture& capture = *it->second;
            capture.connection->lock();
            const auto state = capture.state();
            if (state == Capture::State::Failed) failure = capture.failure;
            capture.connection->unlock();
            if (state == Capture::State::Ready) {
              ++ready;
            } else if (state == Capture::State::Failed) {
              ++failed;
            } else {
              return false;
            }
          }
          return true;
        },
        Clock::now() + kStreamReadyTimeout);
    if (ready == 0 && failed > 0) return make_error(failure);
    if (!tree_mode_ && ready == 0) return make_error("pa_stream_connect_record: timed out");
    return {};
  }

  Result<void> start() override {
    connection_->lock();
    running_ = true;
    for (auto& [key, capture] : captures_) {
      capture->connection->lock();
      capture->running = true;
      if (capture->stream != nullptr) {
        if (pa_operation* corked = pa_stream_cork(capture->stream, 0, nullptr, nullptr)) {
          pa_operation_unref(corked);
        }
      }
      capture->connection->unlock();
    }
    connection_->unlock();
    return {};
  }

  bool wait(std::chrono::milliseconds timeout) override {
    std::unique_lock guard(mix_mutex_);
    const bool signalled = arrived_.wait_for(guard, timeout, [&] { return signalled_; });
    signalled_ = false;
    return signalled;
  }

  Result<std::uint32_t> next_packet_size() override {
    std::lock_guard guard(mix_mutex_);
    pending_ = static_cast<std::uint32_t>(
        std::min<std::size_t>(mixer_.ready(clock_frame()), kMaxPacketFrames));
    return pending_;
  }

  Result<LoopbackPacket> get_packet() override {
    std::lock_guard guard(mix_mutex_);
    mixer_.take(pending_, packet_);
    return LoopbackPacket{packet_.data(), static_cast<std::uint32_t>(packet_.size() / 2), false};
  }

  Result<void> release_packet(std::uint32_t) override { return {}; }

  Result<void> stop() override {
    connection_->lock();
    running_ = false;
    joining_ = false;
    for (auto& [key, capture] : captures_) release(*capture);
    captures_.clear();
    connection_->unlock();
    return {};
  }

 private:
  // One monitor stream on its connection. The fields up to `connection` are set when it is
  // made and read under the watching connection's lock; the rest under its own.
  struct Capture {
    enum class State { Pending, Ready, Failed };

    PulseLoopbackStream* owner = nullptr;
    std::uint32_t key = 0;
    std::uint32_t sink = PA_INVALID_INDEX;  // the sink input's sink when the stream was made
    std::string device;                     // the source it records
    std::unique_ptr<PulseConnection> connection;

    pa_stream* stream = nullptr;
    bool running = false;  // uncorked
    bool closed = false;   // being released: nothing more is made
    std::string failure;

    State state() const {
      if (!failure.empty()) return State::Failed;
      if (stream == nullptr) return State::Pending;
      const auto s = pa_stream_get_state(stream);
      if (s == PA_STREAM_READY) return State::Ready;
      return PA_STREAM_IS_GOOD(s) ? State::Pending : State::Failed;
    }
  };

  // Under the watching connection's lock, from here on, unless said otherwise.

  void release(Capture& capture) {
    capture.connection->lock();
    capture.closed = true;
    if (capture.stream != nullptr) {
      pa_stream_set_state_callback(capture.stream, nullptr, nullptr);
      pa_stream_set_read_callback(capture.stream, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(capture.stream))) {
        pa_stream_disconnect(capture.stream);
      }
      pa_stream_unref(capture.stream);
      capture.stream = nullptr;
    }
    capture.connection->unlock();
    capture.connection->shutdown();  // its thread has ended
    std::lock_guard guard(mix_mutex_);
    mixer_.remove(capture.key);
  }

  bool in_tree(std::uint32_t pid) {
    if (std::binary_search(tree_.begin(), tree_.end(), pid)) return true;
    // The tree may have grown since it was read.
    if (auto processes = snapshot_processes()) {
      tree_ = collect_process_tree(root_, *processes);
      std::sort(tree_.begin(), tree_.end());
    }
    return std::binary_search(tree_.begin(), tree_.end(), pid);
  }

  void consider(const pa_sink_input_info& info) {
    if (!tree_mode_ || closed_) return;
    if (const auto pid =
            parse_pid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID))) {
      place(info.index, info.sink, pid);
      return;
    }
    // Programs on PipeWire's own protocol name their process on their client only.
    if (info.client == PA_INVALID_INDEX) {
      place(info.index, info.sink, std::nullopt);
      return;
    }
    waiting_[info.index] = {info.sink, info.client};
    auto ask = std::make_unique<ClientAsk>(ClientAsk{this, info.client});
    pa_operation* asked = pa_context_get_client_info(connection_->context(), info.client,
                                                     &PulseLoopbackStream::on_client, ask.get());
    if (asked == nullptr) {
      client_unknown(info.client);
      return;
    }
    pa_operation_unref(asked);
    asking_.push_back(std::move(ask));
  }

  // The process a client names. PipeWire puts the process it verified on the socket as
  // pipewire.sec.pid: for its own clients that is the program, for those of the PulseAudio
  // protocol the server that speaks it (the one our own record names), so theirs is
  // application.process.id as the program gave it.
  std::optional<std::uint32_t> client_pid(const pa_client_info& info) const {
    const auto verified = parse_pid(pa_proplist_gets(info.proplist, "pipewire.sec.pid"));
    if (verified && layer_pid_ && verified != layer_pid_) return verified;
    return parse_pid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
  }

  void client_known(const pa_client_info& info) {
    if (closed_) return;
    const auto pid = client_pid(info);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.client == info.index) {
        placed.emplace_back(it->first, it->second.sink);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [input, sink] : placed) place(input, sink, pid);
  }

  // The client went away before it answered: its streams name no process.
  void client_unknown(std::uint32_t client) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.client == client) {
        placed.emplace_back(it->first, it->second.sink);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    if (closed_) return;
    for (const auto& [input, sink] : placed) place(input, sink, std::nullopt);
  }

  void place(std::uint32_t input, std::uint32_t sink, std::optional<std::uint32_t> pid) {
    // A stream that names no process belongs to nobody's tree.
    const bool inside = pid && in_tree(*pid);
    if (inside != include_) return;
    wanted_[input] = sink;
    if (joining_) ensure_capture(input);
  }

  void forget_input(std::uint32_t input) {
    waiting_.erase(input);
    wanted_.erase(input);
    if (const auto it = captures_.find(input); it != captures_.end()) {
      release(*it->second);
      captures_.erase(it);
    }
  }

  // A running monitor stream for a wanted sink input (or the default monitor).
  void ensure_capture(std::uint32_t input) {
    const auto sink = wanted_.find(input);
    if (sink == wanted_.end()) return;
    if (const auto it = captures_.find(input); it != captures_.end()) {
      Capture& capture = *it->second;
      capture.connection->lock();
      const bool failed = capture.state() == Capture::State::Failed;
      capture.connection->unlock();
      if (!failed && capture.sink == sink->second) return;
      release(capture);  // it failed, or the sink input moved: join it again
      captures_.erase(it);
    }
    std::string device = default_source_;
    if (tree_mode_) {
      const auto monitor = monitors_.find(sink->second);
      if (monitor == monitors_.end()) {
        // Its sink is not known yet: joined once the sink's description arrives.
        if (pa_operation* asked = pa_context_get_sink_info_by_index(
                connection_->context(), sink->second, &PulseLoopbackStream::on_sink, this)) {
          pa_operation_unref(asked);
        }
        return;
      }
      device = std::to_string(monitor->second);
    }
    auto capture = std::make_unique<Capture>();
    capture->owner = this;
    capture->key = input;
    capture->sink = sink->second;
    capture->device = std::move(device);
    capture->running = running_;
    capture->connection = std::make_unique<PulseConnection>();
    Capture* made = capture.get();
    captures_[input] = std::move(capture);
    // Its thread may call back at once; the capture is in place by then.
    made->connection->lock();
    const auto refused = made->connection->connect_async(
        [made](pa_context_state_t state) { made->owner->connection_changed(*made, state); });
    if (refused) made->failure = *refused;
    made->connection->unlock();
  }

  // On the capture's connection thread, under its lock.
  void connection_changed(Capture& capture, pa_context_state_t state) {
    if (capture.closed || !capture.failure.empty()) return;
    if (state == PA_CONTEXT_READY) {
      open_stream(capture);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      capture.failure = pulse_text("pa_context_connect", capture.connection->last_error());
      std::lock_guard guard(mix_mutex_);
      mixer_.remove(capture.key);
    }
    connection_->notify();
  }

  // On the capture's connection thread, under its lock.
  void open_stream(Capture& capture) {
    pa_context* context = capture.connection->context();
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(context, "Kestrin sound capture", &kSpec, &map);
    if (stream == nullptr) {
      capture.failure = pulse_text("pa_stream_new", pa_context_errno(context));
      return;
    }
    capture.stream = stream;
    if (tree_mode_ && pa_stream_set_monitor_stream(stream, capture.key) < 0) {
      capture.failure = pulse_text("pa_stream_set_monitor_stream", pa_context_errno(context));
      return;
    }
    pa_stream_set_state_callback(stream, &PulseLoopbackStream::on_stream_state, &capture);
    pa_stream_set_read_callback(stream, &PulseLoopbackStream::on_read, &capture);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kRate / 100 * kFrameBytes;  // 10 ms
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (!capture.running) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream, capture.device.c_str(), &attr, flags) < 0) {
      capture.failure = pulse_text("pa_stream_connect_record", pa_context_errno(context));
    }
  }

  void sink_known(const pa_sink_info& info) {
    monitors_[info.index] = info.monitor_source;
    if (!joining_ || closed_) return;
    std::vector<std::uint32_t> waiting;
    for (const auto& [input, sink] : wanted_) {
      if (sink == info.index && !captures_.contains(input)) waiting.push_back(input);
    }
    for (const auto input : waiting) ensure_capture(input);
  }

  // On the capture's connection thread, under its lock.
  void read(Capture& capture) {
    const std::int64_t now = clock_frame();
    bool added = false;
    // What waits is one delivery, read in pieces: it is placed as a whole.
    std::size_t waiting = 0;
    while ((waiting = pa_stream_readable_size(capture.stream)) > 0 &&
           waiting != static_cast<std::size_t>(-1)) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(capture.stream, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t after = waiting > bytes ? (waiting - bytes) / kFrameBytes : 0;
      {
        std::lock_guard guard(mix_mutex_);
        mixer_.add(capture.key, static_cast<const float*>(data), bytes / kFrameBytes, now, after);
      }
      added = true;
      pa_stream_drop(capture.stream);
    }
    if (added) {
      {
        std::lock_guard guard(mix_mutex_);
        signalled_ = true;
      }
      arrived_.notify_all();
    }
  }

  static void on_read(pa_stream*, std::size_t, void* data) {
    auto* capture = static_cast<Capture*>(data);
    capture->owner->read(*capture);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* capture = static_cast<Capture*>(data);
    PulseLoopbackStream& self = *capture->owner;
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      if (capture->failure.empty()) {
        capture->failure =
            pulse_text("pa_stream_connect_record", pa_context_errno(pa_stream_get_context(stream)));
      }
      std::lock_guard guard(self.mix_mutex_);
      self.mixer_.remove(capture->key);
    }
    self.connection_->notify();
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr) static_cast<PulseLoopbackStream*>(data)->consider(*info);
  }

  static void on_own_client(pa_context*, const pa_client_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseLoopbackStream*>(data)->layer_pid_ =
        parse_pid(pa_proplist_gets(info->proplist, "pipewire.sec.pid"));
  }

  static void on_client(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* ask = static_cast<ClientAsk*>(data);
    PulseLoopbackStream& self = *ask->owner;
    if (eol == 0 && info != nullptr) {
      ask->answered = true;
      self.client_known(*info);
      return;
    }
    if (!ask->answered) self.client_unknown(ask->client);
    std::erase_if(self.asking_, [&](const auto& held) { return held.get() == ask; });
    self.connection_->notify();
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr) static_cast<PulseLoopbackStream*>(data)->sink_known(*info);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                       void* data) {
    auto& self = *static_cast<PulseLoopbackStream*>(data);
    if (self.closed_) return;
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      // A sink's monitor does not change; a removed sink's index is not reused soon, but
      // forget it all the same.
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) self.monitors_.erase(index);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self.forget_input(index);
      return;
    }
    // New, or changed (it may have moved to another sink): read it again.
    if (pa_operation* asked = pa_context_get_sink_input_info(
            context, index, &PulseLoopbackStream::on_sink_input, &self)) {
      pa_operation_unref(asked);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  std::uint32_t root_ = 0;
  bool include_ = true;
  bool tree_mode_ = true;
  std::string default_source_;
  // A question about a client, alive until its answer ends.
  struct ClientAsk {
    PulseLoopbackStream* owner = nullptr;
    std::uint32_t client = PA_INVALID_INDEX;
    bool answered = false;
  };
  struct Waiting {
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
  };
  std::vector<std::unique_ptr<ClientAsk>> asking_;
  std::map<std::uint32_t, Waiting> waiting_;       // sink input -> what it waits on
  std::optional<std::uint32_t> layer_pid_;         // the PulseAudio-protocol server's, on PipeWire
  std::vector<std::uint32_t> tree_;                // sorted
  std::map<std::uint32_t, std::uint32_t> wanted_;  // sink input -> its sink
  std::map<std::uint32_t, std::uint32_t> monitors_;  // sink -> its monitor source
  std::map<std::uint32_t, std::unique_ptr<Capture>> captures_;
  bool joining_ = false;
  bool running_ = false;
  bool closed_ = false;

  std::mutex mix_mutex_;
  std::condition_variable arrived_;
  bool signalled_ = false;
  LoopbackMixer mixer_{kMixHoldFrames};
  std::uint32_t pending_ = 0;
  std::vector<float> packet_;
};

class PulseAudioLoopback final : public AudioLoopback {
 public:
  LoopbackActivation process_loopback(std::uint32_t pid, bool include,
                                      std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto connection = std::make_unique<PulseConnection>();
    if (auto failure = connection->connect(deadline)) {
      if (failure->timed_out) return fail(LoopbackStep::TimedOut, {});
      return fail(LoopbackStep::Activate, std::move(failure->message));
    }
    connection->lock();
    const std::uint32_t protocol = pa_context_get_server_protocol_version(connection->context());
    connection->unlock();
    if (protocol < kMonitorStreamProtocol) {
      return fail(LoopbackStep::ProcessLoopback,
                  "the sound server cannot capture one program's streams (protocol " +
                      std::to_string(protocol) + ")");
    }
    if (include && pid == 0) {
      return fail(LoopbackStep::ProcessLoopback, "the window does not name its process");
    }
    if (include && !read_process_entry(pid)) {
      return fail(LoopbackStep::ProcessLoopback,
                  "process " + std::to_string(pid) + " is not running");
    }
    auto stream = std::make_unique<PulseLoopbackStream>(std::move(connection), pid, include);
    if (auto failure = stream->watch(deadline)) return {nullptr, std::move(*failure)};
    return {std::move(stream), {}};
  }

  LoopbackActivation default_output() override {
    const auto deadline = Clock::now() + kDefaultOutputTimeout;
    auto connection = std::make_unique<PulseConnection>();
    if (auto failure = connection->connect(deadline)) {
      return fail(LoopbackStep::Connect, failure->timed_out ? "pa_context_connect: timed out"
                                                            : std::move(failure->message));
    }

    struct Lookup {
      std::string text;
      bool found = false;
    } sink_name, monitor;
    connection->lock();
    pa_operation* server = pa_context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* out = static_cast<Lookup*>(data);
          if (info != nullptr && info->default_sink_name != nullptr) {
            out->text = info->default_sink_name;
            out->found = !out->text.empty();
          }
        },
        &sink_name);
    const int server_error = connection->last_error();
    connection->unlock();
    if (server == nullptr) {
      return fail(LoopbackStep::Endpoint, pulse_text("pa_context_get_server_info", server_error));
    }
    if (!connection->finish(server, deadline)) {
      return fail(LoopbackStep::Endpoint, "pa_context_get_server_info: no answer");
    }
    if (!sink_name.found) return fail(LoopbackStep::Endpoint, "no default output device");

    connection->lock();
    pa_operation* sink = pa_context_get_sink_info_by_name(
        connection->context(), sink_name.text.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* out = static_cast<Lookup*>(data);
          if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
            out->text = info->monitor_source_name;
            out->found = true;
          }
        },
        &monitor);
    connection->unlock();
    const bool answered = sink != nullptr && connection->finish(sink, deadline);
    if (!answered || !monitor.found) {
      connection->lock();
      const int code = connection->last_error();
      connection->unlock();
      return fail(LoopbackStep::Endpoint, pulse_text("pa_context_get_sink_info_by_name",
                                                     code != 0 ? code : PA_ERR_NOENTITY));
    }
    return {std::make_unique<PulseLoopbackStream>(std::move(connection), monitor.text), {}};
  }

 private:
  static LoopbackActivation fail(LoopbackStep step, std::string message) {
    return {nullptr, LoopbackFailure{step, std::move(message)}};
  }
};

}  // namespace

std::shared_ptr<AudioLoopback> system_audio_loopback() {
  static const auto loopback = std::make_shared<PulseAudioLoopback>();
  return loopback;
}

}  // namespace kestrin::platform
