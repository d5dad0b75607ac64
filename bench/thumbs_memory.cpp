// What repeated capture_thumbs calls leave in the process: opens 20 windows of its own (each a
// striped background the X server paints), then calls the command's body with their ids and
// the first screen's, one call after the other, and prints the resident size as it goes.
// Run it in a test desktop: scripts/gui-session build/bench/kestrin_thumbs_memory [calls]
// [folder]; with a folder, the answers of the first and the last call are written there (one
// file per id, named by its place in the request) to compare runs byte for byte.
#include "capture/thumbnails.h"
#include "platform/monitors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With the first screen's id that main adds, one call asks for up to 21 thumbnails.
constexpr int kWindows = 20;

// Scans for the VmRSS line, which the kernel gives in kB, and divides by 1024, so 204800 kB reads
// as 200.0. A result of -1 means there was no reading.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// The widths repeat every 5 windows and the heights every 4, so the 20 windows all differ in size.
// Index 7 gets 240 + 2 * 160 = 560 by 180 + 3 * 120 = 540.
Window open_window(Display* display, int index) {
  const int width = 240 + (index % 5) * 160;
  const int height = 180 + (index % 4) * 120;
  const Window root = DefaultRootWindow(display);
  // The window below copies its depth from the root, and a background pixmap must have the same
  // depth as its window.
  const Pixmap background =
      XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                    static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
  GC gc = XCreateGC(display, background, 0, nullptr);
  for (int stripe = 0; stripe < 12; ++stripe) {
    // Index and stripe both enter the colour, and the mask keeps 24 bits. Window 0, stripe 1 gives
    // 0x2A1F0B + 0x0B3C71 = 0x355B7C.
    const unsigned long colour = (0x2A1F0Bul * static_cast<unsigned long>(index + 1) +
                                  0x0B3C71ul * static_cast<unsigned long>(stripe)) &
                                 0xFFFFFFul;
    XSetForeground(display, gc, colour);
    // The extra pixel covers the rounding. At width 400 a twelfth is 33, but stripe 2 starts at 66
    // and stripe 3 at 100, so column 99 would stay unpainted without it.
    XFillRectangle(display, background, gc, stripe * width / 12, 0,
                   static_cast<unsigned>(width / 12 + 1), static_cast<unsigned>(height));
  }
  XSetForeground(display, gc, 0xFFFFFF);
  XFillRectangle(display, background, gc, width / 4, height / 3, static_cast<unsigned>(width / 2),
                 static_cast<unsigned>(height / 5));
  XFreeGC(display, gc);

  XSetWindowAttributes attributes{};
  attributes.background_pixmap = background;
  // Six windows to a row: index 7 lands at 310, 260.
  const int x = 10 + (index % 6) * 300;
  const int y = 10 + (index / 6) * 250;
  const Window window = XCreateWindow(display, root, x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixmap, &attributes);
  // The server keeps the pixmap for as long as the window uses it, so the id can be given up here.
  XFreePixmap(display, background);
  const std::string title = "thumbs memory " + std::to_string(index);
  XStoreName(display, window, title.c_str());
  XSizeHints hints{};
  // These flags mark position and size as the user's choice, which window managers usually respect
  // over their own placement.
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  return window;
}

// IsViewable also needs every ancestor to be mapped, so a window inside a frame that is not yet
// shown counts as not ready.
bool all_viewable(Display* display, const std::vector<Window>& windows) {
  for (const Window window : windows) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
      return false;
    }
  }
  return true;
}

// An id without an answer still gets a file, holding "(none)", so the first and last sets have the
// same names.
void dump(const std::string& folder, const char* which, const std::vector<std::string>& ids,
          const std::map<std::string, std::string>& answer) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto found = answer.find(ids[i]);
    std::ofstream(folder + "/" + which + "-" + std::to_string(i))
        << (found == answer.end() ? std::string("(none)") : found->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string folder = argc > 2 ? argv[2] : "";
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  std::vector<Window> windows;
  for (int i = 0; i < kWindows; ++i) windows.push_back(open_window(display, i));
  XSync(display, False);
  // Waits up to ten seconds, then goes on whether or not every window is showing.
  const auto deadline = Clock::now() + 10s;
  while (!all_viewable(display, windows) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Viewable only means mapped; the pause leaves time for the contents to be painted.
  std::this_thread::sleep_for(500ms);

  std::vector<std::string> ids;
  for (const Window window : windows) ids.push_back("window:" + std::to_string(window));
  const auto monitors = kestrin::platform::list_monitors();
  if (!monitors.empty()) ids.push_back("screen:" + std::to_string(monitors[0].handle));

  // The baseline is taken after the windows and the monitor list exist, so their cost is not
  // counted as growth.
  const double start = resident_mb();
  std::printf("before the first call: %.1f MB\n", start);
  double peak = start;
  const auto began = Clock::now();
  // One cache serves every call, so whatever it keeps between calls shows up in the resident size.
  kestrin::capture::ThumbCache cache;
  for (int call = 1; call <= calls; ++call) {
    const auto answer = kestrin::capture::make_thumbs(ids, kestrin::capture::system_thumbnail,
                                                      cache, kestrin::capture::thumbnail_workers);
    if (answer.size() != ids.size()) {
      std::printf("call %d: %zu of %zu thumbnails\n", call, answer.size(), ids.size());
    }
    if (!folder.empty() && (call == 1 || call == calls)) {
      dump(folder, call == 1 ? "first" : "last", ids, answer);
    }
    const double now = resident_mb();
    if (now > peak) peak = now;
    // The default 2000 calls print 21 of these lines: the first call and every hundredth. The time
    // shown is the mean since the start, file writing and memory readings included.
    if (call == 1 || call % 100 == 0) {
      std::printf("after %d calls: %.1f MB (%+.1f), peak %.1f MB, %.0f ms a call\n", call, now,
                  now - start, peak,
                  std::chrono::duration<double, std::milli>(Clock::now() - began).count() / call);
      std::fflush(stdout);
    }
  }
  // The windows belong to this connection, so closing it also destroys them.
  XCloseDisplay(display);
  return 0;
}
