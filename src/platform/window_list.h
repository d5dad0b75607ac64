#pragma once

// The desktop's top-level windows as the source list sees them, their icons, and one-off
// pictures of a screen or window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame_source.h"
#include "platform/monitors.h"

namespace kestrin::platform {

// What is known about one top-level window, read in one pass.
struct TopLevelWindow {
  std::int64_t handle = 0;
  bool visible = false;        // shown on screen, or minimised by the window manager
  std::string title;           // valid UTF-8
  bool tool_window = false;    // a window type other than normal or dialog
  bool app_window = false;     // window type normal
  bool has_owner = false;      // transient for another window
  bool cloaked = false;        // on another desktop and not sticky
  std::string class_name;      // the class part of the window's class hint
  std::string class_instance;  // its instance part
  std::uint32_t pid = 0;       // 0 when unknown
  std::optional<Rect> rect;    // frame in desktop coordinates
  bool minimized = false;
  bool full_caption = true;  // decorated and not full screen
};

// Top-level windows, top of the stacking order first; empty without a desktop.
std::vector<TopLevelWindow> list_top_level_windows();

// The full path of a process's executable; absent when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// Pixels of 4 bytes B, G, R, A (alpha not premultiplied), rows top to bottom, no padding.
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// All images of the window's own icon property, in the order the window gives them.
std::vector<BgraImage> window_icons(std::int64_t window);

// The icon of the program's desktop entry, found by window class or instance, else by its
// executable, drawn at size x size; absent when there is none.
std::optional<BgraImage> program_icon(std::string_view window_class, std::string_view instance,
                                      std::string_view executable_path, std::uint32_t size);

// What a screen shows now, or a window's own content (even where others cover it). Alpha is
// not meaningful.
Result<BgraImage> snapshot_source(CaptureKind kind, std::int64_t handle);

// The same grab without a copy of the picture: `look` sees each picture as it arrives, one at
// a time on the capture's threads, valid only during the call; the last one is the snapshot. Fails
// as snapshot_source does (an empty last picture included).
using SnapshotLook = std::function<void(const BgraFrame& frame)>;
Result<void> snapshot_source_frames(CaptureKind kind, std::int64_t handle, SnapshotLook look);

}  // namespace kestrin::platform
