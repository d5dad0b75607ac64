#pragma once

// The list of screens and windows the page may share, and the rules that decide which
// windows are offered and which count as games.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/monitors.h"
#include "platform/window_list.h"

namespace kestrin::capture {

class IconCache;

// True for equal length and equal bytes once ASCII A-Z are mapped to a-z; other bytes must match.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The program name of an executable path: the last component (after the last '/' or '\')
// without its last extension; a name whose only dot is its first character stays whole.
std::string file_stem(std::string_view path);

// True when the window rectangle fully contains at least one monitor rectangle (edges inclusive).
bool covers_monitor(std::span<const platform::Rect> monitors, const platform::Rect& window);

// Known launchers, borderless windows covering a monitor, known games, or programs under a
// known game folder. The path is matched lower-cased with '/' read as '\'.
bool is_game(std::string_view app, std::string_view path, bool borderless_full);

// True for the shell's own helper programs, which are never offered.
bool is_shell_host_app(std::string_view app);

// Turns 32-bit B,G,R,A pixels into R,G,B,A. When no pixel has any alpha, every non-black
// pixel becomes opaque and pure black stays transparent; otherwise alpha is kept as drawn.
void icon_bgra_to_rgba(std::span<std::uint8_t> pixels);

// Thumbnail height for a w x h source scaled to 320 wide: max(floor(h * 320 / w), 1).
// Absent when a size is not positive or the height exceeds 65535 rows.
std::optional<std::uint32_t> thumbnail_height(std::int64_t w, std::int64_t h);

inline constexpr std::uint32_t thumbnail_width = 320;

// One entry of the list the page may share.
struct CaptureSource {
  std::string id;
  std::string kind;
  std::string title;
  std::string app;
  std::optional<std::string> icon;
  bool game = false;
  bool minimized = false;
  std::uint32_t pid = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool primary = false;
  std::uint32_t index = 0;
};

// The page's JSON object, keys in field order; a missing icon is null.
nlohmann::ordered_json to_json(const CaptureSource& source);

// Screen entries: the primary monitor first, the rest in system order, indexed from 1.
std::vector<CaptureSource> screen_entries(std::span<const platform::MonitorInfo> monitors);

// What the window walk reads about one top-level window.
using WindowFacts = platform::TopLevelWindow;

struct WindowFilterContext {
  std::vector<platform::Rect> monitor_rects;  // in system order
  std::uint32_t own_pid = 0;
  std::function<std::string(std::uint32_t pid)> image_path;  // empty when unreadable
  // The icon of the window's program, for a window that is listed.
  std::function<std::optional<std::string>(const std::string& path, const WindowFacts& window)>
      icon;
};

// The entry for a window a user would recognise, or absent when a test skips it.
// The image path and icon are only asked for windows that pass the cheap tests.
std::optional<CaptureSource> filter_window(const WindowFacts& window,
                                           const WindowFilterContext& context);

// Every screen (primary first), then every window that passes filter_window, top of the
// stacking order first, their programs' icons kept in icons. Never fails: what cannot be read
// is left out or left empty.
std::vector<CaptureSource> list_sources(IconCache& icons);

// The list as the page's JSON array.
std::string sources_json(const std::vector<CaptureSource>& sources);

}  // namespace kestrin::capture
