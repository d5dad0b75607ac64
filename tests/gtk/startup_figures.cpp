// Start-up figures of the program against a bare WebKitGTK window showing the same launcher
// page, in the same X session, the two started in turn with fresh user folders:
//   - time from the process's start to the launcher page's first paint, seen from outside on
//     the screen: the first moment the window shows the page's background colour;
//   - the proportional set size (PSS) of the whole process tree 5 s after the start.
//
//   kestrin_startup_figures [RUNS]     (5 runs by default; medians at the end)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kPageBackground = 0x0b0f19;  // the launcher page's body

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::vector<Window> client_windows(Display* display) {
  static const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> windows;
  if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    const auto* ids = reinterpret_cast<Window*>(data);
    windows.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return windows;
}

std::optional<long> window_pid(Display* display, Window window) {
  static const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> found;
  if (XGetWindowProperty(display, window, pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1) {
    found = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return found;
}

// The page has painted when its background shows near the window's top-left corner.
bool shows_page(Display* display, Window window) {
  XImage* image = XGetImage(display, window, 8, 8, 16, 16, AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  for (int y = 0; y < 16 && !found; ++y) {
    for (int x = 0; x < 16 && !found; ++x)
      found = (XGetPixel(image, x, y) & 0xffffff) == kPageBackground;
  }
  XDestroyImage(image);
  return found;
}

std::map<int, int> parents() {
  std::map<int, int> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    parent_of[std::stoi(name)] = parent;
  }
  return parent_of;
}

// root and all its descendants.
std::vector<int> process_tree(int root) {
  const auto parent_of = parents();
  std::vector<int> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parent_of) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

struct Figures {
  double paint_ms = -1;
  double pss_mib = 0;
  std::string parts;
};

Figures measure(Display* display, const std::vector<std::string>& command) {
  char folder_template[] = "/tmp/kestrin-figures-XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("XDG_DATA_HOME=") && !text.starts_with("XDG_CONFIG_HOME=") &&
        !text.starts_with("XDG_CACHE_HOME=") && !text.starts_with("XDG_RUNTIME_DIR=")) {
      environment.push_back(text);
    }
  }
  for (const char* name : {"data", "config", "cache", "runtime"}) {
    std::filesystem::create_directory(folder + "/" + name);
  }
  std::filesystem::permissions(folder + "/runtime", std::filesystem::perms::owner_all);
  environment.push_back("XDG_DATA_HOME=" + folder + "/data");
  environment.push_back("XDG_CONFIG_HOME=" + folder + "/config");
  environment.push_back("XDG_CACHE_HOME=" + folder + "/cache");
  environment.push_back("XDG_RUNTIME_DIR=" + folder + "/runtime");
  std::vector<char*> argv, envp;
  auto copies = command;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Figures figures;
  const auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return figures;
  }
  std::optional<Window> window;
  while (Clock::now() - started < 5s) {
    if (!window) {
      for (const Window candidate : client_windows(display)) {
        if (window_pid(display, candidate) == pid) window = candidate;
      }
    }
    if (window && shows_page(display, *window)) {
      figures.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_until(started + 5s);
  const std::vector<int> tree = process_tree(pid);
  long total = 0;
  for (const int member : tree) {
    const long kib = pss_kib(member);
    total += kib;
    figures.parts += (figures.parts.empty() ? "" : ", ") + process_name(member) + " " +
                     std::to_string(kib / 1024);
  }
  figures.pss_mib = total / 1024.0;

  // The processes this run started, and nothing else.
  for (auto member = tree.rbegin(); member != tree.rend(); ++member) kill(*member, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::this_thread::sleep_for(300ms);
  for (const int member : tree) kill(member, SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (!display || runs < 1) {
    std::fputs("kestrin_startup_figures needs an X display (and RUNS >= 1)\n", stderr);
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  // The bare window shows the page exactly as this build packs it.
  const std::string pages = std::filesystem::temp_directory_path() / "kestrin-figures-pages";
  std::filesystem::create_directories(pages);
  std::filesystem::copy_file(KESTRIN_BUILT_UI_DIR "/index.html", pages + "/index.html",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(KESTRIN_UI_DIR "/mark.svg", pages + "/mark.svg",
                             std::filesystem::copy_options::overwrite_existing);
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"bare", {KESTRIN_BARE_WEBVIEW, pages}},
      {"kestrin", {KESTRIN_PROGRAM}},
  };

  std::map<std::string, std::vector<double>> paint, pss;
  for (int run = 0; run < runs; ++run) {
    // Alternating which goes first, so neither always meets a warmer disk cache.
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const auto& [name, command] = programs[(i + run) % programs.size()];
      const Figures figures = measure(display, command);
      std::printf("run %d %-8s first paint %7.0f ms  PSS %6.1f MiB  (%s)\n", run + 1, name.c_str(),
                  figures.paint_ms, figures.pss_mib, figures.parts.c_str());
      std::fflush(stdout);
      paint[name].push_back(figures.paint_ms);
      pss[name].push_back(figures.pss_mib);
    }
  }
  std::printf("median   bare     first paint %7.0f ms  PSS %6.1f MiB\n", median(paint["bare"]),
              median(pss["bare"]));
  std::printf("median   kestrin  first paint %7.0f ms  PSS %6.1f MiB\n", median(paint["kestrin"]),
              median(pss["kestrin"]));
  std::printf("ratio    kestrin/bare: first paint %.2fx, PSS %.2fx\n",
              median(paint["kestrin"]) / median(paint["bare"]),
              median(pss["kestrin"]) / median(pss["bare"]));
  // Each run's two starts meet the same machine; their ratio is steadier than the medians'.
  std::vector<double> paint_ratios, pss_ratios;
  for (int run = 0; run < runs; ++run) {
    paint_ratios.push_back(paint["kestrin"][run] / paint["bare"][run]);
    pss_ratios.push_back(pss["kestrin"][run] / pss["bare"][run]);
  }
  std::printf("median of the runs' ratios: first paint %.2fx, PSS %.2fx\n", median(paint_ratios),
              median(pss_ratios));
  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(pages, ignored);
  return 0;
}
