// A small program on the shell, for what a test cannot do inside its own process: end the
// process, start it again, and measure a start from nothing.
//
//   kestrin_gtk_probe --exit-code N       loads a page, then exits with N
//   kestrin_gtk_probe --setup-fails       its setup fails
//   kestrin_gtk_probe --context-fails     the program's start, with a context that cannot be built
//   kestrin_gtk_probe --restart ...       restarts once; the second start exits with 9 when
//                                         it got the same arguments
//   kestrin_gtk_probe --screenshot FILE   shows the launcher page, saves the screen as PNG
//   kestrin_gtk_probe --measure           shows the launcher page; prints start-up times and
//                                         the memory of its process tree 5 s after start
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/run.h"
#include "app/web_app.h"
#include "base/fatal.h"
#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "shell/app.h"
#include "shell/gtk/native.h"

namespace {

using namespace kestrin;

// Seconds since this process started, from the kernel's start time of the process.
double seconds_since_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      start_ticks = std::stoull(field);
      break;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9 - static_cast<double>(start_ticks) / sysconf(_SC_CLK_TCK);
}

struct ProcessMemory {
  int pid;
  std::string name;
  long pss_kib;
};

// This process and all its descendants, with the proportional set size of each.
std::vector<ProcessMemory> process_tree_memory() {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    const int pid = std::stoi(name);
    children[parent].push_back(pid);
    names[pid] = text.substr(open + 1, close - open - 1);
  }
  std::vector<ProcessMemory> tree;
  std::vector<int> pending = {getpid()};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    long pss = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
    }
    tree.push_back({pid, names[pid], pss});
    for (int child : children[pid]) pending.push_back(child);
  }
  return tree;
}

shell::WindowOptions launcher_window(bool visible) {
  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = std::string(kMainWindowTitle);
  options.inner_size = {kMainWindowInnerSize.width, kMainWindowInnerSize.height};
  options.min_inner_size =
      shell::LogicalSize{kMainWindowMinInnerSize.width, kMainWindowMinInnerSize.height};
  options.visible = visible;
  options.dark_theme = true;
  options.background = shell::Rgba{kMainWindowBackground.red, kMainWindowBackground.green,
                                   kMainWindowBackground.blue, kMainWindowBackground.alpha};
  options.url = launcher_url(WEB_APP_ROOT);
  return options;
}

Result<void> on_loaded(shell::Window& window, std::function<void()> then) {
  auto once = std::make_shared<bool>(false);
  return window.webview().set_navigation_completed_handler(
      [once, then = std::move(then)](const shell::NavigationCompleted&) {
        if (*once) return;
        *once = true;
        then();
      });
}

Result<void> exit_after_load(shell::App& app, int code) {
  auto window = app.create_window(launcher_window(false));
  if (!window) return std::move(window).take_error();
  return on_loaded(**window, [&app, code] { app.exit(code); });
}

Result<void> restart_once(shell::App& app) {
  if (!std::getenv("KESTRIN_PROBE_RESTARTED")) {
    setenv("KESTRIN_PROBE_RESTARTED", "1", 1);
    app.restart();
    return {};
  }
  const std::vector<std::string> expected = {"--restart", "second argument", "--minimized"};
  const auto& args = app.args();
  const bool same = args.size() == expected.size() + 1 &&
                    std::equal(expected.begin(), expected.end(), args.begin() + 1);
  app.exit(same ? 9 : 3);
  return {};
}

Result<void> screenshot(shell::App& app, std::string path) {
  auto window = app.create_window(launcher_window(true));
  if (!window) return std::move(window).take_error();
  return on_loaded(**window, [&app, path] {
    // Time for the page to lay out and its spinner to turn a little.
    app.post(
           [&app, path] {
             GdkWindow* root = gdk_get_default_root_window();
             GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                          gdk_window_get_height(root));
             GError* error = nullptr;
             if (!shot || !gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
               std::fprintf(stderr, "screenshot: %s\n", error ? error->message : "no image");
               app.exit(1);
               return;
             }
             g_object_unref(shot);
             app.exit(0);
           },
           std::chrono::milliseconds(1500))
        .ok();
  });
}

struct Timings {
  double setup = 0;
  double window_built = 0;
  double committed = 0;
  double loaded = 0;
  double painted = 0;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* timings = static_cast<Timings*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && timings->committed == 0) {
    timings->committed = seconds_since_start();
  }
  if (event == WEBKIT_LOAD_FINISHED && timings->loaded == 0)
    timings->loaded = seconds_since_start();
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* timings = static_cast<Timings*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (timings->painted == 0 && title && std::strcmp(title, "kestrin:painted") == 0) {
    timings->painted = seconds_since_start();
  }
}

Result<void> measure(shell::App& app) {
  static Timings timings;
  timings.setup = seconds_since_start();
  auto options = launcher_window(true);
  // The page's first frame: two animation frames after its document was parsed.
  options.initialization_script =
      "addEventListener('DOMContentLoaded', () => requestAnimationFrame(() =>"
      "  requestAnimationFrame(() => { document.title = 'kestrin:painted'; })));";
  auto window = app.create_window(std::move(options));
  if (!window) return std::move(window).take_error();
  timings.window_built = seconds_since_start();
  WebKitWebView* view = shell::gtk::native_web_view((*window)->webview());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &timings);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &timings);

  const auto until_five_seconds = std::chrono::milliseconds(
      static_cast<long>(std::max(0.0, 5.0 - seconds_since_start()) * 1000));
  return app.post(
      [&app] {
        long total = 0;
        std::string parts;
        for (const auto& process : process_tree_memory()) {
          total += process.pss_kib;
          parts += (parts.empty() ? "" : ", ") + process.name + " " +
                   std::to_string(process.pss_kib / 1024) + " MiB";
        }
        std::printf(
            "setup %.0f ms, window %.0f ms, committed %.0f ms, loaded %.0f ms, first frame %.0f ms;"
            " PSS at %.1f s: %.1f MiB (%s)\n",
            timings.setup * 1000, timings.window_built * 1000, timings.committed * 1000,
            timings.loaded * 1000, timings.painted * 1000, seconds_since_start(), total / 1024.0,
            parts.c_str());
        std::fflush(stdout);
        app.exit(timings.painted > 0 ? 0 : 2);
      },
      until_five_seconds);
}

int probe(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--context-fails") {
    // The program's own start with a build whose hosts cannot make its access rules.
    return run_with_build(argc, argv, context::BuildSettings{"bad host", "kestrin.test", ""});
  }
  shell::SetupCallback setup;
  if (mode == "--exit-code" && argc > 2) {
    const int code = std::atoi(argv[2]);
    setup = [code](shell::App& app) { return exit_after_load(app, code); };
  } else if (mode == "--setup-fails") {
    setup = [](shell::App&) -> Result<void> { return make_error("probe refused"); };
  } else if (mode == "--restart") {
    setup = restart_once;
  } else if (mode == "--screenshot" && argc > 2) {
    setup = [path = std::string(argv[2])](shell::App& app) { return screenshot(app, path); };
  } else if (mode == "--measure") {
    setup = measure;
  } else {
    std::fputs(
        "usage: kestrin_gtk_probe --exit-code N | --setup-fails | --restart ... | "
        "--screenshot FILE | --measure\n",
        stderr);
    return 2;
  }
  auto built = shell::AppBuilder()
                   .args(argc, argv)
                   .setup(std::move(setup))
                   .build(context::build_app_context(context::embedded_assets(),
                                                     context::BuildSettings::from_build()));
  if (!built) fatal("error while running Kestrin: " + built.error());
  (*built)->run();
}

}  // namespace

int main(int argc, char** argv) {
  int code = kFatalExitCode;
  run_thread_body([&] { code = probe(argc, argv); });
  return code;
}
