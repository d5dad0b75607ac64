// The source list, icons and thumbnails over real X11 windows under Xvfb and openbox. The
// windows are the test's own (raw Xlib) but name other processes in _NET_WM_PID: idle copies
// of sleep(1), one file per program so that each has a path of its own in the icon cache.
// The program's headers first: Xlib's macros (Bool, Status, ...) must not reach them.
#include "capture/icons.h"
#include "capture/sources.h"
#include "capture/thumbnails.h"
#include "platform/monitors.h"
#include "platform/window_list.h"

#include "../image_decode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

// POSIX leaves the declaration of environ to the program. It hands the test's own environment on
// to the started programs.
extern char** environ;

namespace kestrin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::decode_jpeg_data_url;
using test_support::decode_png_data_url;

// Compares three bytes in the order in which they lie in memory, so for B,G,R data the caller
// passes the blue value first. The default tolerance leaves room for JPEG losses; PNG pixels are
// compared with a much smaller one. The bytes are promoted to int, so the differences cannot wrap.
bool near_colour(const std::uint8_t* rgb, int r, int g, int b, int tolerance = 24) {
  return std::abs(rgb[0] - r) <= tolerance && std::abs(rgb[1] - g) <= tolerance &&
         std::abs(rgb[2] - b) <= tolerance;
}

// Idle processes, each running its own copy of sleep(1).
class Programs {
 public:
  // mkdtemp writes the final name into the array it is given, which therefore has to be writable.
  // When it fails, folder_ stays empty and the destructor removes nothing.
  Programs() {
    char folder_template[] = "/tmp/kestrin-sources-XXXXXX";
    if (const char* made = mkdtemp(folder_template)) folder_ = made;
  }
  // Each program is ended and then reaped with waitpid, so no zombie stays behind for later tests,
  // and the folder goes only after its programs have ended. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Programs() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Starts a program named `name`; its pid and path, or pid 0.
  std::pair<pid_t, std::string> start(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    std::error_code error;
    // The copy keeps the permissions of the original and so can be executed. copy_file refuses an
    // existing target, so a second start with the same name gives pid 0.
    std::filesystem::copy_file("/bin/sleep", path, error);
    if (error) return {0, path};
    // A program ends by itself after 300 seconds, even if the destructor never gets to run. The
    // string gives argv the writable buffer that its type asks for.
    std::string seconds = "300";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure. Only a started pid is remembered, since the destructor signals everything in pids_.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return {0, path};
    pids_.push_back(pid);
    return {pid, path};
  }

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::vector<pid_t> pids_;
};

// What create() needs to know about a window. The setters return the object itself so that they
// can be chained on a temporary, which lives until the create() call around it has finished.
struct WindowSpec {
  WindowSpec(std::string title_, pid_t pid_, int x_, int y_, unsigned width_ = 300,
             unsigned height_ = 200, unsigned long colour_ = 0x808080)
      : title(std::move(title_)),
        pid(pid_),
        x(x_),
        y(y_),
        width(width_),
        height(height_),
        colour(colour_) {}
  // The comma operator does the assignment first and then yields *this for the return.
  WindowSpec& with_type(const char* t) { return type = t, *this; }
  WindowSpec& owned_by(Window owner) { return transient_for = owner, *this; }
  WindowSpec& on_desktop(long d) { return desktop = d, *this; }

  std::string title;
  pid_t pid = 0;
  int x = 0;
  int y = 0;
  unsigned width = 300;
  unsigned height = 200;
  // Used directly as the background pixel, which shows as this colour on a true-colour visual with
  // 8 bits per channel.
  unsigned long colour = 0x808080;                  // 0xRRGGBB
  const char* type = "_NET_WM_WINDOW_TYPE_NORMAL";  // nullptr: none
  Window transient_for = None;
  // A negative value leaves _NET_WM_DESKTOP unset, and the window manager chooses the desktop.
  long desktop = -1;
  // One or more images in a row, each as width, height and then width x height ARGB pixels. The
  // items are unsigned long because Xlib takes data of format 32 as longs, whatever their size.
  std::vector<unsigned long> icon;  // _NET_WM_ICON items
  std::string class_name = "KestrinSourceTest";
};

// Holds one X connection per test. create() and add_monitor() record what they make, and TearDown
// removes it, so each test starts without the windows and monitors of the one before.
class SourcesX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip gtest still calls TearDown, which therefore checks display_ before using it.
    if (!getenv("DISPLAY") || !(display_ = XOpenDisplay(nullptr))) {
      GTEST_SKIP() << "needs an X display";
    }
    root_ = DefaultRootWindow(display_);
  }

  void TearDown() override {
    if (!display_) return;
    for (const Window window : windows_) XDestroyWindow(display_, window);
    // A monitor defined through RandR belongs to the server and outlasts the connection. If it
    // were not deleted here, later tests would find it in their lists.
    for (const Atom monitor : monitors_) XRRDeleteMonitor(display_, root_, monitor);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  // False asks the server to create a name it does not know yet, so the result can be used without
  // a check for None.
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Sets all properties before mapping the window, because the window manager reads them when it
  // takes the window over. The window is mapped on top, so of two overlapping ones the later
  // covers the earlier. The window manager works on its own time, so callers wait with wait_for()
  // before relying on the result.
  Window create(const WindowSpec& spec) {
    XSetWindowAttributes attributes{};
    // The server paints the background by itself, so the test needs no event loop to keep its
    // windows filled.
    attributes.background_pixel = spec.colour;
    const Window window =
        XCreateWindow(display_, root_, spec.x, spec.y, spec.width, spec.height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XStoreName(display_, window, spec.title.c_str());
    XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()),
                    static_cast<int>(spec.title.size()));
    // Data of format 32 is read as longs, 8 bytes each on a 64-bit system. A pointer to the 4-byte
    // pid_t would make Xlib read past it, hence the copy.
    const unsigned long pid = static_cast<unsigned long>(spec.pid);
    XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (spec.type) {
      const Atom type = atom(spec.type);
      XChangeProperty(display_, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (spec.transient_for != None) XSetTransientForHint(display_, window, spec.transient_for);
    if (spec.desktop >= 0) {
      const unsigned long desktop = static_cast<unsigned long>(spec.desktop);
      XChangeProperty(display_, window, atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&desktop), 1);
    }
    // The count is in items, not in bytes. Images of 16 and 48 pixels together make 2 + 256 + 2 +
    // 2304 = 2564 items.
    if (!spec.icon.empty()) {
      XChangeProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.icon.data()),
                      static_cast<int>(spec.icon.size()));
    }
    // Xlib declares both names as plain char* but only reads them, so the casts do no harm to the
    // constant strings.
    XClassHint hint{const_cast<char*>("kestrin-source-test"),
                    const_cast<char*>(spec.class_name.c_str())};
    XSetClassHint(display_, window, &hint);
    XSizeHints hints{};
    // The flags mark position and size as the user's choice, which window managers respect.
    // Without them the window could be placed elsewhere, and the overlaps the tests count on would
    // be lost.
    hints.flags = USPosition | USSize;
    hints.x = spec.x;
    hints.y = spec.y;
    hints.width = static_cast<int>(spec.width);
    hints.height = static_cast<int>(spec.height);
    XSetWMNormalHints(display_, window, &hints);
    XMapRaised(display_, window);
    XSync(display_, False);
    windows_.push_back(window);
    return window;
  }

  // Runs check over the window list until it holds, up to 5 s.
  bool wait_for(const std::function<bool(const std::vector<platform::TopLevelWindow>&)>& check) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      // Each round asks for a new list, so check may be called many times and must look only at
      // the list it is given. With 20 ms between rounds there are at most about 250 of them.
      XSync(display_, False);
      if (check(platform::list_top_level_windows())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Returns the first match or null. The pointer leads into the caller's vector and is valid only
  // as long as that vector is.
  static const platform::TopLevelWindow* by_title(
      const std::vector<platform::TopLevelWindow>& windows, const std::string& title) {
    for (const auto& window : windows)
      if (window.title == title) return &window;
    return nullptr;
  }

  // Copies the window entries into a map by title and leaves the screens out. If two windows share
  // a title, the later one stays, so the tests give each window its own.
  static std::map<std::string, CaptureSource> by_title(const std::vector<CaptureSource>& sources) {
    std::map<std::string, CaptureSource> out;
    for (const auto& source : sources)
      if (source.kind == "window") out[source.title] = source;
    return out;
  }

  Atom add_monitor(const char* name, int x, int y, int w, int h, bool primary) {
    // The monitor is allocated with no outputs: it is only a named rectangle of the screen, so
    // several can exist on a server with a single output.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
    monitor->name = atom(name);
    monitor->primary = primary;
    monitor->automatic = False;
    monitor->x = x;
    monitor->y = y;
    monitor->width = w;
    monitor->height = h;
    // The physical size in millimetres, made up from the pixels: 960 pixels become 240 mm.
    monitor->mwidth = w / 4;
    monitor->mheight = h / 4;
    XRRSetMonitor(display_, root_, monitor);
    XSync(display_, False);
    // The atom must be saved before XRRFreeMonitors releases the structure that holds it. Besides
    // the clean-up, the tests use it as the number in the "screen:" id.
    monitors_.push_back(monitor->name);
    XRRFreeMonitors(monitor);
    return monitors_.back();
  }

  // A square icon image of one opaque colour, as _NET_WM_ICON items.
  static void append_icon(std::vector<unsigned long>& items, unsigned long size,
                          unsigned long argb) {
    // Width and height come first, then the pixels. The items are appended, so repeated calls put
    // several sizes into one property; a size of 16 adds 258 items.
    items.push_back(size);
    items.push_back(size);
    items.insert(items.end(), size * size, argb);
  }

  Display* display_ = nullptr;
  Window root_ = None;
  std::vector<Window> windows_;
  std::vector<Atom> monitors_;
};

TEST_F(SourcesX11, ListsWhatAUserWouldShareAndSkipsTheRest) {
  Programs programs;
  const auto [editor_pid, editor_path] = programs.start("kestrin-editor");
  const auto [other_pid, other_path] = programs.start("kestrin-other");
  ASSERT_GT(editor_pid, 0);
  ASSERT_GT(other_pid, 0);

  // Screens: a primary monitor enumerated after another one comes first.
  const Atom left = add_monitor("KESTRIN-LEFT", 0, 0, 960, 1080, false);
  const Atom right = add_monitor("KESTRIN-RIGHT", 960, 0, 960, 1080, true);

  WindowSpec plain("src plain", editor_pid, 40, 40);
  append_icon(plain.icon, 16, 0xFF00FF00);  // green at 16 px, blue at 48: the 48 is drawn
  append_icon(plain.icon, 48, 0xFF0000FF);
  const Window plain_window = create(plain);
  // From here on the windows differ from "src plain" in one respect each, so that a wrong entry in
  // the list points to the rule that failed.
  create(WindowSpec("src tool", other_pid, 400, 40).with_type("_NET_WM_WINDOW_TYPE_UTILITY"));
  // Transient without a type: a dialog, which is not an application window.
  create(WindowSpec("src owned", other_pid, 400, 300).with_type(nullptr).owned_by(plain_window));
  // It has an owner like the one before, but says that it is a normal window, and so it is
  // expected in the list.
  create(WindowSpec("src owned normal", other_pid, 700, 300).owned_by(plain_window));
  create(WindowSpec("src other desktop", other_pid, 40, 600).on_desktop(1));
  const Window minimised = create(WindowSpec("src minimised", other_pid, 400, 600));
  create(WindowSpec("src too small", other_pid, 800, 600, 50, 20));
  // The test's own process id: the program does not offer its own windows.
  create(WindowSpec("src own", getpid(), 1000, 40));

  // XIconifyWindow is a request to the window manager, so the window must first be managed and
  // visible for it to have an effect.
  ASSERT_TRUE(wait_for([](const auto& windows) {
    const auto* window = by_title(windows, "src minimised");
    return window && window->visible && window->rect;
  }));
  XIconifyWindow(display_, minimised, DefaultScreen(display_));
  // The list under test is read only once, so both facts it depends on are waited for here.
  ASSERT_TRUE(wait_for([](const auto& windows) {
    const auto* window = by_title(windows, "src minimised");
    const auto* plain = by_title(windows, "src plain");
    return window && window->minimized && plain && plain->visible;
  }));

  IconCache icons;
  const std::vector<CaptureSource> sources = list_sources(icons);
  // Screens first, the primary one first, indexed from 1.
  std::size_t screens = 0;
  while (screens < sources.size() && sources[screens].kind == "screen") ++screens;
  ASSERT_GE(screens, 2u);
  EXPECT_EQ(sources[0].id, "screen:" + std::to_string(right));
  EXPECT_TRUE(sources[0].primary);
  EXPECT_EQ(sources[0].w, 960);
  bool left_listed = false;
  for (std::size_t i = 0; i < screens; ++i) {
    EXPECT_EQ(sources[i].index, i + 1);
    if (i > 0) {
      EXPECT_FALSE(sources[i].primary);
    }
    // The server may have monitors of its own, so the left one is looked for instead of being
    // expected in second place.
    left_listed = left_listed || sources[i].id == "screen:" + std::to_string(left);
  }
  EXPECT_TRUE(left_listed);
  for (std::size_t i = screens; i < sources.size(); ++i) EXPECT_EQ(sources[i].kind, "window");

  const auto windows = by_title(sources);
  ASSERT_TRUE(windows.contains("src plain"));
  const CaptureSource& entry = windows.at("src plain");
  EXPECT_EQ(entry.id, "window:" + std::to_string(plain_window));
  EXPECT_EQ(entry.app, "kestrin-editor");
  EXPECT_EQ(entry.pid, static_cast<std::uint32_t>(editor_pid));
  // At least the size asked for, since a frame of the window manager may be counted in.
  EXPECT_GE(entry.w, 300);
  EXPECT_GE(entry.h, 200);
  EXPECT_FALSE(entry.minimized);
  EXPECT_FALSE(entry.game);
  ASSERT_TRUE(entry.icon);
  const auto icon = decode_png_data_url(*entry.icon);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // The middle of the scaled icon lies away from its edges, so its colour tells which of the two
  // images was used.
  EXPECT_TRUE(near_colour(icon->at(16, 16), 0, 0, 255, 2));
  EXPECT_EQ(icon->at(16, 16)[3], 255);

  EXPECT_TRUE(windows.contains("src owned normal"));
  ASSERT_TRUE(windows.contains("src minimised"));
  EXPECT_TRUE(windows.at("src minimised").minimized);
  for (const char* skipped :
       {"src tool", "src owned", "src other desktop", "src too small", "src own"}) {
    EXPECT_FALSE(windows.contains(skipped)) << skipped;
  }
}

TEST_F(SourcesX11, ThumbnailOfACoveredWindowShowsItsOwnContent) {
  Programs programs;
  const auto [pid, path] = programs.start("kestrin-painter");
  ASSERT_GT(pid, 0);
  // Covers x 200 to 600 and y 200 to 500. The next window reaches from 100,100 to 800,650 and so
  // hides it completely.
  const Window covered = create(WindowSpec("thumb covered", pid, 200, 200, 400, 300, 0x00C000));
  create(WindowSpec("thumb cover", pid, 100, 100, 700, 550, 0xC000C0));
  ASSERT_TRUE(wait_for([](const auto& windows) {
    const auto* top = by_title(windows, "thumb cover");
    const auto* below = by_title(windows, "thumb covered");
    return top && top->visible && below && below->visible;
  }));
  // Listed as visible does not yet mean painted; the pause gives the server and window manager
  // time to finish before the screen is read.
  std::this_thread::sleep_for(100ms);

  // The screen shows the covering window where the covered one is.
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto screen = platform::snapshot_source(platform::CaptureKind::Screen, monitors[0].handle);
  ASSERT_TRUE(screen) << screen.error();
  const auto below = platform::list_top_level_windows();
  const auto* facts = by_title(below, "thumb covered");
  ASSERT_TRUE(facts && facts->rect);
  // The window's rectangle is in coordinates of the whole desktop, while the snapshot starts at
  // the monitor's corner, so the corner is subtracted.
  const int cx = (facts->rect->left + facts->rect->right) / 2 - monitors[0].rect.left;
  const int cy = (facts->rect->top + facts->rect->bottom) / 2 - monitors[0].rect.top;
  // Four bytes per pixel, row by row: the offset is (y * width + x) * 4. The cast makes the
  // product a size_t before it can grow too large for an int.
  const std::uint8_t* shown =
      &screen->pixels[(static_cast<std::size_t>(cy) * screen->width + cx) * 4];
  EXPECT_TRUE(near_colour(shown + 0, 0xC0, 0, 0xC0, 8));  // B,G,R of magenta

  const std::string window_id = "window:" + std::to_string(covered);
  const std::string screen_id = "screen:" + std::to_string(monitors[0].handle);
  // Two ids that can be answered, a window number that belongs to no window of the test, and a
  // screen id without a number. The last two must be left out without spoiling the rest.
  const std::vector<std::string> ids = {window_id, screen_id, "window:1", "screen:x"};
  ThumbCache cache;
  const auto thumbs = make_thumbs(ids, system_thumbnail, cache);
  ASSERT_TRUE(thumbs.contains(window_id));
  const auto picture = decode_jpeg_data_url(thumbs.at(window_id));
  ASSERT_TRUE(picture);
  // 400 x 300 is scaled by 0.8 to the width of 320, which gives a height of 240.
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 240u);  // 400 x 300
  EXPECT_TRUE(near_colour(picture->at(160, 120), 0, 0xC0, 0));

  ASSERT_TRUE(thumbs.contains(screen_id));
  const auto whole = decode_jpeg_data_url(thumbs.at(screen_id));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 320u);
  // Multiplying before dividing keeps the whole-number result right: 1080 * 320 / 1920 is 180,
  // while 320 / 1920 on its own would be 0.
  EXPECT_EQ(whole->height,
            static_cast<std::uint32_t>(monitors[0].rect.height() * 320 / monitors[0].rect.width()));
  EXPECT_FALSE(thumbs.contains("window:1"));
  // With both good ids present, a size of 2 also shows that "screen:x" has no entry.
  EXPECT_EQ(thumbs.size(), 2u);

  // Minimised now: answered with the picture it gave before.
  XIconifyWindow(display_, covered, DefaultScreen(display_));
  ASSERT_TRUE(wait_for([](const auto& windows) {
    const auto* window = by_title(windows, "thumb covered");
    return window && window->minimized;
  }));
  const std::vector<std::string> again = {window_id};
  // Uses the same cache as the first call, and the two data URLs must be equal to the letter. With
  // an empty cache there would be no earlier picture to fall back on.
  EXPECT_EQ(make_thumbs(again, system_thumbnail, cache).at(window_id), thumbs.at(window_id));
}

TEST_F(SourcesX11, ProgramIconFromItsDesktopEntry) {
  const char* data_home = getenv("XDG_DATA_HOME");
  // The test writes icons and desktop entries below this folder, so it runs only where the
  // variable is set.
  if (!data_home) GTEST_SKIP() << "needs the tests' own XDG_DATA_HOME";
  Programs programs;
  const auto [pid, path] = programs.start("kestrin-entry-program");
  ASSERT_GT(pid, 0);
  // A red 40 x 40 PNG in the hicolor theme, named by two desktop entries: one found by the
  // window class, one by the executable alone.
  const std::string icons = std::string(data_home) + "/icons/hicolor/48x48/apps";
  const std::string apps = std::string(data_home) + "/applications";
  std::filesystem::create_directories(icons);
  std::filesystem::create_directories(apps);
  // The vector starts as zeros, so setting the first and fourth byte of each pixel gives opaque
  // red in R,G,B,A. The side of 40 differs from the 32 asked for later, so the size check also
  // covers the scaling.
  std::vector<std::uint8_t> red(40 * 40 * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  const auto png = encode_png_rgba(red, 40, 40);
  ASSERT_TRUE(png);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before an entry refers to it.
  std::ofstream(icons + "/kestrin-entry-icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // Its Exec names another program, so only the file name can lead to it, compared with the window
  // class without regard to case.
  std::ofstream(apps + "/kestrin-entry-class.desktop")
      << "[Desktop Entry]\nType=Application\nName=Entry\nExec=/bin/true\n"
         "Icon=kestrin-entry-icon\n";
  // The file name does not match the class asked for, so the entry can be found only by its Exec
  // line, whose argument must not get in the way.
  std::ofstream(apps + "/kestrin-entry-exec.desktop")
      << "[Desktop Entry]\nType=Application\nName=Entry by program\nExec=" << path
      << " --flag\nIcon=kestrin-entry-icon\n";

  // The desktop entry folders may be watched already: give GIO a moment to see new files.
  std::optional<platform::BgraImage> by_class;
  std::optional<platform::BgraImage> by_program;
  const auto deadline = Clock::now() + 5s;
  while ((!by_class || !by_program) && Clock::now() < deadline) {
    // Each search is repeated only until it has succeeded once. The other arguments are values
    // that match neither entry, so each result comes from one way of searching.
    if (!by_class) by_class = platform::program_icon("Kestrin-Entry-Class", "x", "", 32);
    if (!by_program) by_program = platform::program_icon("NoSuchClass", "nosuch", path, 32);
    std::this_thread::sleep_for(50ms);
  }
  for (const auto* image : {&by_class, &by_program}) {
    ASSERT_TRUE(*image);
    EXPECT_EQ((*image)->width, 32u);
    EXPECT_EQ((*image)->height, 32u);
    // The pixel at 16,16 of a picture 32 wide starts at byte (16 * 32 + 16) * 4 = 2112.
    const std::uint8_t* middle = &(*image)->pixels[(16 * 32 + 16) * 4];
    EXPECT_EQ(middle[2], 255);  // red, in B,G,R,A
    EXPECT_EQ(middle[3], 255);
  }
  // Asked after the entries are known to be visible, so an empty result means no match and not
  // that the files have not been noticed yet.
  EXPECT_FALSE(platform::program_icon("NoSuchClass", "nosuch", "/usr/bin/nosuch", 32));
}

// Figures for the record, not checks: the list with 50 windows of 50 programs, cold (every
// icon made) and warm (every icon cached), and thumbnails of 10 windows.
TEST_F(SourcesX11, Figures) {
  Programs programs;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const auto [pid, path] = programs.start("kestrin-figure-" + std::to_string(i));
    ASSERT_GT(pid, 0);
    // Ten columns and five rows of overlapping windows: number 23 is in column 3 and row 2, at x
    // 20 + 3 * 150 = 470 and y 20 + 2 * 180 = 380.
    WindowSpec spec("figure " + std::to_string(i), pid, 20 + (i % 10) * 150, 20 + (i / 10) * 180,
                    400, 300, 0x102030ul * static_cast<unsigned long>(i % 7 + 1));
    append_icon(spec.icon, 16, 0xFF102030);
    append_icon(spec.icon, 48, 0xFF405060);
    const Window window = create(spec);
    // Takes the numbers 0, 5, 10 up to 45, which makes ten windows for the thumbnails.
    if (i % 5 == 0) ids.push_back("window:" + std::to_string(window));
  }
  ASSERT_TRUE(wait_for([](const auto& windows) {
    int shown = 0;
    for (const auto& window : windows)
      shown += window.title.rfind("figure ", 0) == 0 && window.visible;
    return shown == 50;
  }));
  const auto time = [](const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::size_t listed = 0;
  IconCache icons;
  // The cache is empty here, so this call makes the icons. The rounds below use the same cache and
  // must come after it.
  const double cold = time([&] { listed = list_sources(icons).size(); });
  double warm = 1e9;
  for (int round = 0; round < 5; ++round) {
    // The shortest of five rounds is kept, as the one least disturbed by other work on the
    // machine.
    warm = std::min(warm, time([&] { list_sources(icons); }));
  }
  std::size_t thumbs = 0;
  ThumbCache cache;
  // The last argument limits how many thumbnails are made at the same time: one here,
  // thumbnail_workers in the second run.
  const double one_by_one =
      time([&] { thumbs = make_thumbs(ids, system_thumbnail, cache, 1).size(); });
  std::size_t thumbs_at_once = 0;
  const double at_once = time([&] {
    thumbs_at_once = make_thumbs(ids, system_thumbnail, cache, thumbnail_workers).size();
  });
  // An icon looked for in every desktop entry in vain: the cost for a program without one.
  const double no_entry =
      time([] { platform::program_icon("NoSuchClass", "nosuch", "/nonexistent/x", 32); });
  std::printf("[figures] desktop entry search without a match: %.1f ms\n", no_entry);
  std::printf(
      "[figures] capture_sources, %zu entries (50 windows): cold %.1f ms, icon cache warm %.1f "
      "ms\n",
      listed, cold, warm);
  std::printf("[figures] capture_thumbs, %zu windows: %.1f ms one at a time, %.1f ms %zu at once\n",
              ids.size(), one_by_one, at_once, thumbnail_workers);
  // Only the counts are checked. The times depend on the machine, so a slow one does not fail the
  // test.
  EXPECT_GE(listed, 50u);
  EXPECT_EQ(thumbs, ids.size());
  EXPECT_EQ(thumbs_at_once, ids.size());
}

}  // namespace
}  // namespace kestrin::capture
