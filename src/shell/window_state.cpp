#include "shell/window_state.h"

#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/json.h"

namespace kestrin::shell {
namespace {

namespace flags = window_state_flags;

// The file holds a few small records; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

bool contains(const PixelRect& area, std::int64_t x, std::int64_t y) {
  return x >= area.x && x < std::int64_t{area.x} + area.width && y >= area.y &&
         y < std::int64_t{area.y} + area.height;
}

bool any_corner_on_a_monitor(const WindowState& saved, std::span<const PixelRect> monitors) {
  const std::int64_t left = saved.x;
  const std::int64_t top = saved.y;
  // The corner pixels themselves: the last column and row are one short of x + width.
  const std::int64_t right = left + std::max<std::int64_t>(saved.width, 1) - 1;
  const std::int64_t bottom = top + std::max<std::int64_t>(saved.height, 1) - 1;
  for (const PixelRect& monitor : monitors) {
    if (contains(monitor, left, top) || contains(monitor, right, top) ||
        contains(monitor, left, bottom) || contains(monitor, right, bottom)) {
      return true;
    }
  }
  return false;
}

Result<std::int32_t> read_coordinate(json::Value entry, std::string_view key) {
  auto value = entry.find(key);
  if (value && value->kind() == json::Kind::Unsigned &&
      value->as_unsigned() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
    return static_cast<std::int32_t>(value->as_unsigned());
  }
  if (value && value->kind() == json::Kind::Negative &&
      value->as_negative() >= std::numeric_limits<std::int32_t>::min()) {
    return static_cast<std::int32_t>(value->as_negative());
  }
  return make_error(std::string(key) + ": expected a 32-bit integer");
}

Result<std::uint32_t> read_extent(json::Value entry, std::string_view key) {
  auto value = entry.find(key);
  if (value && value->kind() == json::Kind::Unsigned &&
      value->as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value->as_unsigned());
  }
  return make_error(std::string(key) + ": expected an unsigned 32-bit integer");
}

Result<bool> read_flag(json::Value entry, std::string_view key) {
  auto value = entry.find(key);
  if (value && value->kind() == json::Kind::Bool) return value->as_bool();
  return make_error(std::string(key) + ": expected a boolean");
}

Result<WindowState> read_entry(json::Value entry) {
  if (entry.kind() != json::Kind::Object) return make_error("expected an object");
  auto x = read_coordinate(entry, "x");
  if (!x) return std::move(x).take_error();
  auto y = read_coordinate(entry, "y");
  if (!y) return std::move(y).take_error();
  auto width = read_extent(entry, "width");
  if (!width) return std::move(width).take_error();
  auto height = read_extent(entry, "height");
  if (!height) return std::move(height).take_error();
  auto maximized = read_flag(entry, "maximized");
  if (!maximized) return std::move(maximized).take_error();
  auto decorated = read_flag(entry, "decorated");
  if (!decorated) return std::move(decorated).take_error();
  auto fullscreen = read_flag(entry, "fullscreen");
  if (!fullscreen) return std::move(fullscreen).take_error();
  return WindowState{*x, *y, *width, *height, *maximized, *decorated, *fullscreen};
}

}  // namespace

RestorePlan plan_restore(const WindowState& saved, std::uint32_t flags,
                         std::span<const PixelRect> monitors) {
  RestorePlan plan;
  if (flags & flags::kDecorations) plan.decorated = saved.decorated;
  if ((flags & flags::kSize) && saved.width > 0 && saved.height > 0) {
    plan.size = {saved.width, saved.height};
  }
  if ((flags & flags::kPosition) && any_corner_on_a_monitor(saved, monitors)) {
    plan.position = {saved.x, saved.y};
  }
  // A new window is neither maximized nor full screen: only the true states need an action.
  if ((flags & flags::kMaximized) && saved.maximized) plan.maximized = true;
  if ((flags & flags::kFullscreen) && saved.fullscreen) plan.fullscreen = true;
  return plan;
}

WindowState follow_snapshot(const std::optional<WindowState>& previous,
                            const WindowSnapshot& snapshot) {
  WindowState state = previous.value_or(WindowState{});
  const bool normal = !snapshot.maximized && !snapshot.minimized && !snapshot.fullscreen;
  const bool has_size = snapshot.geometry.width > 0 && snapshot.geometry.height > 0;
  // Without an earlier normal geometry, the current one is the best there is.
  if (has_size && (normal || !previous)) {
    state.x = snapshot.geometry.x;
    state.y = snapshot.geometry.y;
    state.width = snapshot.geometry.width;
    state.height = snapshot.geometry.height;
  }
  state.maximized = snapshot.maximized;
  state.decorated = snapshot.decorated;
  state.fullscreen = snapshot.fullscreen;
  return state;
}

Result<WindowStates> parse_window_states(std::string_view text) {
  auto document = json::Document::parse(text);
  if (!document) return make_error("window state: " + document.error());
  const json::Value root = document->root();
  if (root.kind() != json::Kind::Object) return make_error("window state: expected an object");
  WindowStates states;
  for (const auto& member : root.members()) {
    auto entry = read_entry(member.value);
    if (!entry) {
      return make_error("window state: \"" + std::string(member.key) + "\": " + entry.error());
    }
    states.insert_or_assign(std::string(member.key), *entry);
  }
  return states;
}

std::string write_window_states(const WindowStates& states) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [label, state] : states) {
    writer.key(label).begin_object();
    writer.key("x").number(std::int64_t{state.x});
    writer.key("y").number(std::int64_t{state.y});
    writer.key("width").number(std::uint64_t{state.width});
    writer.key("height").number(std::uint64_t{state.height});
    writer.key("maximized").boolean(state.maximized);
    writer.key("decorated").boolean(state.decorated);
    writer.key("fullscreen").boolean(state.fullscreen);
    writer.end_object();
  }
  writer.end_object();
  return writer.take();
}

Result<void> apply_restore(const RestorePlan& plan, WindowStateControl& window) {
  Result<void> first_failure;
  auto note = [&](Result<void> step) {
    if (!step && first_failure) first_failure = std::move(step);
  };
  if (plan.decorated) note(window.set_decorated(*plan.decorated));
  if (plan.size) note(window.set_size(plan.size->first, plan.size->second));
  if (plan.position) note(window.set_position(plan.position->first, plan.position->second));
  if (plan.maximized) note(window.set_maximized(*plan.maximized));
  if (plan.fullscreen) note(window.set_fullscreen(*plan.fullscreen));
  return first_failure;
}

WindowStateStore::WindowStateStore(Options options) : options_(std::move(options)) {}

std::filesystem::path WindowStateStore::file_path(const std::filesystem::path& folder) const {
  return folder / options_.file_name;
}

bool WindowStateStore::is_excluded(std::string_view label) const {
  return options_.excluded.contains(label);
}

Result<void> WindowStateStore::load(const std::filesystem::path& folder) {
  auto text = read_file(file_path(folder), kMaxFileBytes);
  Result<WindowStates> parsed =
      text ? parse_window_states(*text)
           : Result<WindowStates>(make_error("window state: " + text.error()));
  auto states = states_.lock();
  states->clear();
  if (!parsed) return std::move(parsed).take_error();
  for (auto& [label, state] : *parsed) {
    if (!is_excluded(label)) states->insert_or_assign(label, state);
  }
  return {};
}

Result<void> WindowStateStore::save(const std::filesystem::path& folder) const {
  std::string text = write_window_states(*states_.lock());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return make_error(errno_text("window state: create folder", error.value()));
  auto written = replace_file(file_path(folder), text);
  if (!written) return make_error("window state: " + written.error());
  return {};
}

Result<void> WindowStateStore::restore(std::string_view label, WindowStateControl& window) const {
  if (is_excluded(label)) return {};
  const std::optional<WindowState> saved = find(label);
  if (!saved) return {};
  const std::vector<PixelRect> monitors = window.monitors();
  return apply_restore(plan_restore(*saved, options_.flags, monitors), window);
}

void WindowStateStore::follow(std::string_view label, const WindowSnapshot& snapshot) {
  if (is_excluded(label)) return;
  auto states = states_.lock();
  auto it = states->find(label);
  std::optional<WindowState> previous;
  if (it != states->end()) previous = it->second;
  states->insert_or_assign(std::string(label), follow_snapshot(previous, snapshot));
}

Result<void> WindowStateStore::follow(std::string_view label, WindowStateControl& window) {
  if (is_excluded(label)) return {};
  auto snapshot = window.snapshot();
  if (!snapshot) return std::move(snapshot).take_error();
  follow(label, *snapshot);
  return {};
}

std::optional<WindowState> WindowStateStore::find(std::string_view label) const {
  auto states = states_.lock();
  auto it = states->find(label);
  if (it == states->end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrin::shell
