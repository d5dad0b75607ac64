// Frames of one window or monitor: the window's composite pixmap (its content even while
// covered) or the root window's monitor area, read with MIT-SHM whenever XDamage reports a
// change. An event thread follows the source; a worker thread copies and hands pictures on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/thread.h"
#include "platform/frame_source.h"
#include "platform/linux/x11_connection.h"

namespace kestrin::platform {
namespace {

using std::chrono::milliseconds;

constexpr int kBadWindow = 3;

bool has_extensions(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) return false;
  if (!XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) return false;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) return false;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) return false;
  return XShmQueryExtension(display) != 0;
}

// The area of a drawable that is copied: a composite pixmap or the root window.
struct Area {
  Drawable drawable = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  int depth = 24;
  VisualID visual = 0;
};

// A shared-memory image that the server writes into.
class ShmImage {
 public:
  ~ShmImage() { reset(); }

  bool ensure(Display* display, Visual* visual, int depth, unsigned width, unsigned height) {
    if (image_ && display_ == display && width_ == width && height_ == height && depth_ == depth) {
      return true;
    }
    reset();
    display_ = display;
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, width, height);
    if (!image_) return false;
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return reset(), false;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      return reset(), false;
    }
    info_.readOnly = False;
    if (!XShmAttach(display, &info_)) return reset(), false;
    XSync(display, False);
    // Marked for removal now: it goes once both sides have detached, even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    attached_ = true;
    width_ = width;
    height_ = height;
    depth_ = depth;
    return true;
  }

  XImage* get() const { return image_; }

  void reset() {
    if (attached_) XShmDetach(display_, &info_);
    if (display_ && attached_) XSync(display_, False);
    attached_ = false;
    if (image_) {
      image_->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !attached_) shmctl(info_.shmid, IPC_RMID, nullptr);
    info_ = {};
    info_.shmid = -1;
    width_ = height_ = 0;
  }

 private:
  Display* display_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  XImage* image_ = nullptr;
  bool attached_ = false;
  unsigned width_ = 0;
  unsigned height_ = 0;
  int depth_ = 0;
};

// Premultiplied ARGB cursor over BGRX pixels at (left, top) of the picture.
void draw_cursor(const XFixesCursorImage& cursor, int left, int top, std::uint8_t* pixels,
                 std::size_t pitch, unsigned width, unsigned height) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= static_cast<int>(height)) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= static_cast<int>(width)) continue;
      const auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p =
          pixels + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
      const std::uint32_t keep = 255 - alpha;
      p[0] = static_cast<std::uint8_t>((argb & 0xFF) + (p[0] * keep + 127) / 255);
      p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + (p[1] * keep + 127) / 255);
      p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + (p[2] * keep + 127) / 255);
    }
  }
}

class X11FrameSource final : public FrameSource {
 public:
  X11FrameSource(CaptureKind kind, Window target, std::shared_ptr<FrameSink> sink,
                 FrameSourceOptions options)
      : kind_(kind), target_(target), sink_(std::move(sink)), options_(options) {}

  ~X11FrameSource() override {
    stop();
    teardown();
  }

  Result<void> start(std::int64_t handle) {
    const char* label = kind_ == CaptureKind::Window ? "capture window" : "capture screen";
    if (!events_.valid() || !copier_.valid()) {
      return make_error(std::string(label) + ": the X display cannot be opened");
    }
    Display* display = events_.get();
    if (!has_extensions(display) ||
        !XDamageQueryExtension(display, &damage_event_base_, &damage_error_base_)) {
      return make_error(std::string(label) + ": the X server lacks Composite, Damage or MIT-SHM");
    }
    root_ = DefaultRootWindow(display);
    if (kind_ == CaptureKind::Window) {
      XWindowAttributes attributes;
      const unsigned long errors_before = events_.errors();
      if (!XGetWindowAttributes(display, target_, &attributes)) {
        return make_error(os_error_text(label, kBadWindow, "the window does not exist"));
      }
      XSelectInput(display, target_, StructureNotifyMask);
      XCompositeRedirectWindow(display, target_, CompositeRedirectAutomatic);
      redirected_ = true;
      damage_ = XDamageCreate(display, target_, XDamageReportNonEmpty);
      XSync(display, False);
      if (events_.errors() != errors_before) {
        return make_error(os_error_text(label, kBadWindow, "the window went away"));
      }
      std::lock_guard lock(area_mutex_);
      if (attributes.map_state == IsViewable) name_pixmap(attributes);
    } else {
      if (!XRRQueryExtension(display, &randr_event_base_, &randr_error_base_)) {
        return make_error(std::string(label) + ": the X server lacks RandR");
      }
      monitor_id_ = handle;
      std::lock_guard lock(area_mutex_);
      if (!read_monitor_area()) {
        return make_error(os_error_text(label, 2, "no such monitor"));
      }
      XRRSelectInput(display, root_, RRScreenChangeNotifyMask);
      damage_ = XDamageCreate(display, root_, XDamageReportNonEmpty);
      XSync(display, False);
    }

    auto events = Thread::start({"kestrin-x11-evt", 0}, [this] { event_loop(); });
    if (!events) return make_error(std::string(label) + ": " + events.error());
    event_thread_ = std::move(*events);
    auto worker = Thread::start({"kestrin-x11-copy", 0}, [this] { copy_loop(); });
    if (!worker) return make_error(std::string(label) + ": " + worker.error());
    worker_thread_ = std::move(*worker);
    request_frame();  // the first picture at once
    return {};
  }

  bool closed() const override { return closed_.load(); }

  void stop() override {
    {
      std::lock_guard lock(work_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    work_ready_.notify_all();
    if (event_thread_.joinable()) event_thread_.join();
    if (worker_thread_.joinable()) worker_thread_.join();
  }

 private:
  // Event thread and set-up (under area_mutex_): the window's pixmap as the copy source.
  void name_pixmap(const XWindowAttributes& attributes) {
    Display* display = events_.get();
    free_pixmap();
    const unsigned long errors_before = events_.errors();
    const Pixmap pixmap = XCompositeNameWindowPixmap(display, target_);
    XSync(display, False);
    if (events_.errors() != errors_before) return;
    area_.drawable = pixmap;
    area_.x = attributes.border_width;
    area_.y = attributes.border_width;
    area_.width = static_cast<unsigned>(attributes.width);
    area_.height = static_cast<unsigned>(attributes.height);
    area_.depth = attributes.depth;
    area_.visual = XVisualIDFromVisual(attributes.visual);
  }

  void free_pixmap() {
    if (kind_ == CaptureKind::Window && area_.drawable != None) {
      XFreePixmap(events_.get(), area_.drawable);
      XSync(events_.get(), False);
    }
    area_.drawable = None;
  }

  bool read_monitor_area() {
    Display* display = events_.get();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root_, True, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::int64_t>(monitors[i].name) != monitor_id_) continue;
      area_ = {root_,
               monitors[i].x,
               monitors[i].y,
               static_cast<unsigned>(monitors[i].width),
               static_cast<unsigned>(monitors[i].height),
               DefaultDepth(display, DefaultScreen(display)),
               XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)))};
      found = true;
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!found && count == 0 && monitor_id_ == static_cast<std::int64_t>(root_)) {
      const int screen = DefaultScreen(display);
      area_ = {root_,
               0,
               0,
               static_cast<unsigned>(DisplayWidth(display, screen)),
               static_cast<unsigned>(DisplayHeight(display, screen)),
               DefaultDepth(display, screen),
               XVisualIDFromVisual(DefaultVisual(display, screen))};
      found = true;
    }
    return found;
  }

  void request_frame() {
    {
      std::lock_guard lock(work_mutex_);
      frame_wanted_ = true;
    }
    work_ready_.notify_one();
  }

  bool stopping() {
    std::lock_guard lock(work_mutex_);
    return stopping_;
  }

  void event_loop() {
    Display* display = events_.get();
    const int fd = ConnectionNumber(display);
    int pointer_x = -1;
    int pointer_y = -1;
    while (!stopping()) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle_event(event);
      }
      if (options_.cursor) {
        // Pointer motion damages nothing, so the pointer is followed here.
        Window root_return = None;
        Window child = None;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(display, root_, &root_return, &child, &x, &y, &wx, &wy, &mask) &&
            (x != pointer_x || y != pointer_y)) {
          if (pointer_x >= 0) request_frame();
          pointer_x = x;
          pointer_y = y;
        }
      }
      pollfd watch{fd, POLLIN, 0};
      poll(&watch, 1, 15);
    }
  }

  void handle_event(const XEvent& event) {
    Display* display = events_.get();
    if (event.type == damage_event_base_ + XDamageNotify) {
      XDamageSubtract(display, damage_, None, None);
      request_frame();
      return;
    }
    if (kind_ == CaptureKind::Screen) {
      if (event.type == randr_event_base_ + RRScreenChangeNotify) {
        XEvent copy = event;
        XRRUpdateConfiguration(&copy);
        std::lock_guard lock(area_mutex_);
        if (!read_monitor_area()) {
          area_.drawable = None;
          closed_.store(true);
        }
        request_frame();
      }
      return;
    }
    switch (event.type) {
      case ConfigureNotify:
        if (event.xconfigure.window == target_ &&
            (static_cast<unsigned>(event.xconfigure.width) != area_width() ||
             static_cast<unsigned>(event.xconfigure.height) != area_height())) {
          rename_pixmap();
        }
        break;
      case MapNotify:
        if (event.xmap.window == target_) rename_pixmap();
        break;
      case UnmapNotify:
        if (event.xunmap.window == target_) {
          std::lock_guard lock(area_mutex_);
          free_pixmap();
        }
        break;
      case DestroyNotify:
        if (event.xdestroywindow.window == target_) {
          std::lock_guard lock(area_mutex_);
          free_pixmap();  // the pixmap outlives the window until it is freed
          closed_.store(true);
        }
        break;
      default:
        break;
    }
  }

  unsigned area_width() {
    std::lock_guard lock(area_mutex_);
    return area_.width;
  }
  unsigned area_height() {
    std::lock_guard lock(area_mutex_);
    return area_.height;
  }

  void rename_pixmap() {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(events_.get(), target_, &attributes)) return;
    std::lock_guard lock(area_mutex_);
    if (attributes.map_state == IsViewable) {
      name_pixmap(attributes);
    } else {
      free_pixmap();
    }
    request_frame();
  }

  void copy_loop() {
    for (;;) {
      {
        std::unique_lock lock(work_mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || frame_wanted_; });
        if (stopping_) return;
      }
      const auto wait = sink_->admit_frame();
      if (wait.count() > 0) {
        // Too soon after the last picture: the change is kept and copied when its turn comes.
        std::unique_lock lock(work_mutex_);
        work_ready_.wait_for(lock, wait, [&] { return stopping_; });
        continue;
      }
      {
        std::lock_guard lock(work_mutex_);
        frame_wanted_ = false;  // changes from now on ask again
      }
      copy_frame();
    }
  }

  Visual* visual_for(VisualID id) {
    Display* display = copier_.get();
    XVisualInfo wanted{};
    wanted.visualid = id;
    int count = 0;
    XVisualInfo* found = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    Visual* visual = count > 0 ? found[0].visual : DefaultVisual(display, DefaultScreen(display));
    if (found) XFree(found);
    return visual;
  }

  void copy_frame() {
    Display* display = copier_.get();
    Area area;
    {
      std::lock_guard lock(area_mutex_);
      area = area_;
      if (area.drawable == None || area.width == 0 || area.height == 0) return;
      if (area.visual != shm_visual_id_) {
        shm_visual_ = visual_for(area.visual);
        shm_visual_id_ = area.visual;
      }
      if (!image_.ensure(display, shm_visual_, area.depth, area.width, area.height)) return;
      // Held across the copy: the event thread frees a pixmap only when no copy reads it.
      if (!XShmGetImage(display, area.drawable, image_.get(), area.x, area.y, AllPlanes)) return;
    }
    XImage* image = image_.get();
    // Only the common 32-bit layout is read. The image does not always carry the visual's
    // masks, so the visual is asked.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || !shm_visual_ ||
        shm_visual_->red_mask != 0xFF0000 || shm_visual_->green_mask != 0xFF00 ||
        shm_visual_->blue_mask != 0xFF) {
      return;
    }
    auto* pixels = reinterpret_cast<std::uint8_t*>(image->data);
    const auto pitch = static_cast<std::size_t>(image->bytes_per_line);
    if (options_.cursor) composite_cursor(area, pixels, pitch);
    BgraFrame frame;
    frame.bytes = {pixels, pitch * area.height};
    frame.pitch = static_cast<std::uint32_t>(pitch);
    frame.width = frame.content_w = area.width;
    frame.height = frame.content_h = area.height;
    sink_->frame_arrived(frame);
  }

  void composite_cursor(const Area& area, std::uint8_t* pixels, std::size_t pitch) {
    Display* display = copier_.get();
    int origin_x = area.x;
    int origin_y = area.y;
    if (kind_ == CaptureKind::Window) {
      Window child = None;
      if (!XTranslateCoordinates(display, target_, root_, 0, 0, &origin_x, &origin_y, &child))
        return;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (!cursor) return;
    draw_cursor(*cursor, cursor->x - cursor->xhot - origin_x, cursor->y - cursor->yhot - origin_y,
                pixels, pitch, area.width, area.height);
    XFree(cursor);
  }

  void teardown() {
    image_.reset();
    Display* display = events_.get();
    if (!display) return;
    if (damage_ != None) XDamageDestroy(display, damage_);
    {
      std::lock_guard lock(area_mutex_);
      free_pixmap();
    }
    if (redirected_ && !closed_.load()) {
      XCompositeUnredirectWindow(display, target_, CompositeRedirectAutomatic);
    }
    if (kind_ == CaptureKind::Window) XSelectInput(display, target_, NoEventMask);
    XSync(display, False);
  }

  const CaptureKind kind_;
  const Window target_;
  const std::shared_ptr<FrameSink> sink_;
  const FrameSourceOptions options_;
  x11::Connection events_;  // the event thread's (and set-up's)
  x11::Connection copier_;  // the worker's
  Window root_ = None;
  std::int64_t monitor_id_ = 0;
  int damage_event_base_ = 0;
  int damage_error_base_ = 0;
  int randr_event_base_ = 0;
  int randr_error_base_ = 0;
  Damage damage_ = None;
  bool redirected_ = false;
  std::atomic<bool> closed_{false};

  std::mutex area_mutex_;
  Area area_;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  bool frame_wanted_ = false;
  bool stopping_ = false;

  // The worker's.
  ShmImage image_;
  VisualID shm_visual_id_ = 0;
  Visual* shm_visual_ = nullptr;

  Thread event_thread_;
  Thread worker_thread_;
};

}  // namespace

bool frame_capture_supported() {
  bool supported = false;
  x11::with_query_connection(
      [&](x11::Connection& connection) { supported = has_extensions(connection.get()); });
  return supported;
}

Result<std::unique_ptr<FrameSource>> open_frame_source(CaptureKind kind, std::int64_t handle,
                                                       std::shared_ptr<FrameSink> sink,
                                                       FrameSourceOptions options) {
  if (kind == CaptureKind::Window && (handle <= 0 || handle > 0x1FFFFFFF)) {
    return make_error(os_error_text("capture window", kBadWindow, "not a window"));
  }
  auto source = std::make_unique<X11FrameSource>(
      kind, kind == CaptureKind::Window ? static_cast<Window>(handle) : None, std::move(sink),
      options);
  if (auto started = source->start(handle); !started) return std::move(started).take_error();
  return std::unique_ptr<FrameSource>(std::move(source));
}

}  // namespace kestrin::platform
