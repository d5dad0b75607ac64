#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace kestrin::shell {

// Which window properties the window-state feature saves and restores (bits may be combined).
namespace window_state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
// Accepted for completeness of the bit set but never acted on: whether a window shows at start
// is the program's decision alone.
inline constexpr std::uint32_t kVisible = 8;
inline constexpr std::uint32_t kDecorations = 16;
inline constexpr std::uint32_t kFullscreen = 32;
// What the program restores: everything but visibility.
inline constexpr std::uint32_t kProgram =
    kSize | kPosition | kMaximized | kDecorations | kFullscreen;
static_assert(kProgram == 55);
}  // namespace window_state_flags

// A rectangle in physical pixels; x and y are the top-left corner.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelRect&) const = default;
};

// The saved state of one window. Size is the window's own size and position its outer
// top-left corner, both in physical pixels, as WindowStateControl reads and sets them. While
// the window is maximized, full screen or minimized they keep the last normal geometry, so a
// restore puts the window back where it was before it was maximized.
struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// What a window shows of itself at one moment.
struct WindowSnapshot {
  PixelRect geometry;  // x, y: outer position; width, height: size
  bool maximized = false;
  bool minimized = false;
  bool decorated = true;
  bool fullscreen = false;
};

// What to do to a window that is being created. Unset members are left as the window has them.
struct RestorePlan {
  std::optional<bool> decorated;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;    // width, height
  std::optional<std::pair<std::int32_t, std::int32_t>> position;  // x, y
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;

  bool empty() const { return !decorated && !size && !position && !maximized && !fullscreen; }
};

// The restore rule. The position is restored only when at least one corner pixel of the saved
// window lies on one of the connected monitors (their areas in physical pixels); otherwise the
// window manager places it. A saved size of zero is never restored.
RestorePlan plan_restore(const WindowState& saved, std::uint32_t flags,
                         std::span<const PixelRect> monitors);

// The record after the window showed snapshot: geometry is only taken from a window in its
// normal state, the flags always.
WindowState follow_snapshot(const std::optional<WindowState>& previous,
                            const WindowSnapshot& snapshot);

// The state file: a JSON object with one member per window label, for example
// {"main":{"x":80,"y":40,"width":1280,"height":800,"maximized":false,"decorated":true,
//  "fullscreen":false}}.
// Parsing is all or nothing: a file that is not such an object, or holds an entry with a
// missing or out-of-range value, restores nothing. Members of other names are read past.
Result<WindowStates> parse_window_states(std::string_view text);
std::string write_window_states(const WindowStates& states);

// A window as the window-state feature sees it; the shell's windows implement it. Every call
// is made on the thread that owns the window.
class WindowStateControl {
 public:
  virtual ~WindowStateControl() = default;
  virtual Result<WindowSnapshot> snapshot() = 0;
  virtual Result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<void> set_position(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> set_maximized(bool maximized) = 0;
  virtual Result<void> set_decorated(bool decorated) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  // The connected monitors' areas in physical pixels.
  virtual std::vector<PixelRect> monitors() = 0;
};

// Carries out a plan: decorations, size, position, then maximized and full screen. Restoring is
// best effort; the first failure is returned after every step was tried.
Result<void> apply_restore(const RestorePlan& plan, WindowStateControl& window);

// The window-state feature: the saved states of all windows for the life of the process.
class WindowStateStore {
 public:
  struct Options {
    std::uint32_t flags = window_state_flags::kProgram;
    std::set<std::string, std::less<>> excluded = {"toasts"};
    std::string file_name = ".window-state.json";
  };

  explicit WindowStateStore(Options options);

  // Reads the file in folder; any fault leaves the store empty (and is returned). Entries of
  // excluded windows are dropped.
  Result<void> load(const std::filesystem::path& folder);
  // Writes every state atomically into folder, creating it when missing.
  Result<void> save(const std::filesystem::path& folder) const;

  // When a window is created: applies its saved state. Nothing happens for an excluded label
  // or one without a saved state.
  Result<void> restore(std::string_view label, WindowStateControl& window) const;
  // When a window moved, was resized or changed its state, and before saving.
  void follow(std::string_view label, const WindowSnapshot& snapshot);
  Result<void> follow(std::string_view label, WindowStateControl& window);

  std::optional<WindowState> find(std::string_view label) const;
  bool is_excluded(std::string_view label) const;
  std::filesystem::path file_path(const std::filesystem::path& folder) const;

 private:
  const Options options_;
  mutable Guarded<WindowStates> states_;
};

}  // namespace kestrin::shell
