// Plays a sine tone until killed, for the sound capture tests.
//   kestrin_tone_player HZ [--window] [--no-pid] [--detach] [--clicks] [--pw-cat]
// --window: also shows an X window whose _NET_WM_PID names this process (--no-pid: names
// none). --detach: leaves the caller's process tree first. --clicks: a full-scale burst
// every 400 ms, lasting 1 to 5 ms in turn so that each can be told from its neighbours.
// --pw-cat: the tone is played by a child pw-cat, a client of PipeWire's own protocol, fed
// as a WAV stream on its standard input.
// Writes "pid N", "window XID", "playing" and, per burst, "click K HANDED PLAYED" to standard
// output: K = the burst's length in ms - 1; HANDED, PLAYED = the monotonic clock in
// microseconds when it was handed to the server and when the server expects to play it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48'000;
constexpr int kBlockFrames = kRate / 100;   // 10 ms
constexpr int kBurstFrames = kRate / 1000;  // bursts last 1 to 5 ms, in turn

std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Forks twice so that the player's parent is no longer the caller.
bool detach() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child > 0) _exit(0);
  setsid();
  const pid_t grandchild = fork();
  if (grandchild < 0) return false;
  if (grandchild > 0) _exit(0);
  return true;
}

Window open_window(Display* display, bool with_pid) {
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 60, 60, 240, 160,
                                            0, BlackPixel(display, screen), 0x336699);
  XStoreName(display, window, "tone");
  if (with_pid) {
    const long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XMapWindow(display, window);
  XFlush(display);
  return window;
}

// Starts pw-cat playing what is written to the returned descriptor; -1 on failure.
int start_pw_cat() {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 1);
    execlp("pw-cat", "pw-cat", "--playback", "--latency", "10ms", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  signal(SIGPIPE, SIG_IGN);
  return in[1];
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// A 32-bit float stereo WAV header with the largest lengths: a stream without an end.
bool write_wav_header(int fd) {
  unsigned char header[44] = {};
  const auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  const auto put16 = [&](int at, std::uint16_t v) {
    header[at] = static_cast<unsigned char>(v);
    header[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  std::memcpy(header, "RIFF", 4);
  put32(4, 0xFFFFFFFFU);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 3);  // IEEE float
  put16(22, 2);
  put32(24, kRate);
  put32(28, kRate * 8);
  put16(32, 8);
  put16(34, 32);
  std::memcpy(header + 36, "data", 4);
  put32(40, 0xFFFFFFF0U);
  return write_all(fd, header, sizeof header);
}

// Plays through pw-cat until it goes away.
int play_through_pw_cat(double hz, Display* display) {
  const int out = start_pw_cat();
  if (out < 0 || !write_wav_header(out)) return 6;
  std::printf("playing\n");
  std::vector<float> block(kBlockFrames * 2);
  for (long long frame = 0;;) {
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      block[2 * i] = block[2 * i + 1] =
          static_cast<float>(0.2 * std::sin(2 * M_PI * hz * frame / kRate));
    }
    // pw-cat reads as fast as it plays, once its own buffer is full.
    if (!write_all(out, block.data(), block.size() * sizeof(float))) break;
    while (display != nullptr && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double hz = std::atof(argv[1]);
  bool window = false, with_pid = true, leave = false, clicks = false, pw_cat = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    window = window || arg == "--window";
    with_pid = with_pid && arg != "--no-pid";
    leave = leave || arg == "--detach";
    clicks = clicks || arg == "--clicks";
    pw_cat = pw_cat || arg == "--pw-cat";
  }
  if (leave && !detach()) return 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("pid %d\n", static_cast<int>(getpid()));

  Display* display = nullptr;
  if (window) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return 4;
    std::printf("window %lu\n", open_window(display, with_pid));
  }

  if (pw_cat) return play_through_pw_cat(hz, display);

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 30 ms ahead for the delay figures; otherwise enough not to run dry on a busy machine.
  attr.tlength = kBlockFrames * 8 * (clicks ? 3 : 20);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "kestrin tone", PA_STREAM_PLAYBACK, nullptr, "tone",
                                 &spec, nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "tone: %s\n", pa_strerror(error));
    return 5;
  }
  std::printf("playing\n");
  std::vector<float> block(kBlockFrames * 2);
  long long frame = 0;
  int block_index = 0;
  int click_count = 0;
  while (true) {
    const bool click = clicks && block_index % 40 == 0;
    const int burst = kBurstFrames * (1 + click_count % 5);
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      float value = static_cast<float>(0.2 * std::sin(2 * M_PI * hz * frame / kRate));
      if (click && i < burst) value = 0.9F;
      block[2 * i] = block[2 * i + 1] = value;
    }
    const std::int64_t handed = monotonic_us();
    if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
    if (click) {
      const pa_usec_t latency = pa_simple_get_latency(out, &error);
      // The burst starts one block before the end of what is queued.
      const std::int64_t played =
          monotonic_us() + static_cast<std::int64_t>(latency) - kBlockFrames * 1'000'000LL / kRate;
      std::printf("click %d %lld %lld\n", click_count % 5, static_cast<long long>(handed),
                  static_cast<long long>(played));
      ++click_count;
    }
    ++block_index;
    if (display != nullptr) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
      }
    }
  }
  pa_simple_free(out);
  return 0;
}
