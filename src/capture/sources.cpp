#include "capture/sources.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kestrin::capture {
namespace {

constexpr std::array<std::string_view, 7> skipped_window_classes = {
    "Button",
    "Progman",
    "WorkerW",
    "Shell_TrayWnd",
    "Shell_SecondaryTrayWnd",
    "NotifyIconOverflowWindow",
    "TopLevelWindowForOverflowXamlIsland"};

constexpr std::array<std::string_view, 4> shell_host_apps = {
    "TextInputHost", "SearchHost", "StartMenuExperienceHost", "ShellExperienceHost"};

constexpr std::array<std::string_view, 25> launcher_names = {"steam",
                                                             "steamwebhelper",
                                                             "epicgameslauncher",
                                                             "battle.net",
                                                             "battlenet",
                                                             "origin",
                                                             "eadesktop",
                                                             "ealauncher",
                                                             "ubisoftconnect",
                                                             "upc",
                                                             "uplay",
                                                             "gog galaxy",
                                                             "galaxyclient",
                                                             "riotclientservices",
                                                             "riotclientux",
                                                             "leagueclient",
                                                             "leagueclientux",
                                                             "xboxpcapp",
                                                             "xbox",
                                                             "rockstarlauncher",
                                                             "launcher",
                                                             "playnite",
                                                             "heroic",
                                                             "itch",
                                                             "bethesdanetlauncher"};

constexpr std::array<std::string_view, 52> game_names = {"fortniteclient-win64-shipping",
                                                         "valorant-win64-shipping",
                                                         "cs2",
                                                         "csgo",
                                                         "dota2",
                                                         "r5apex",
                                                         "overwatch",
                                                         "gta5",
                                                         "rdr2",
                                                         "minecraft",
                                                         "javaw",
                                                         "robloxplayerbeta",
                                                         "robloxstudiobeta",
                                                         "eldenring",
                                                         "cyberpunk2077",
                                                         "witcher3",
                                                         "destiny2",
                                                         "rainbowsix",
                                                         "rocketleague",
                                                         "pubg",
                                                         "tslgame",
                                                         "hogwartslegacy",
                                                         "baldursgate3",
                                                         "bg3",
                                                         "starfield",
                                                         "warzone",
                                                         "cod",
                                                         "modernwarfare",
                                                         "league of legends",
                                                         "wow",
                                                         "wowclassic",
                                                         "diablo iv",
                                                         "sims4",
                                                         "fifa",
                                                         "eafc",
                                                         "nba2k",
                                                         "7daystodie",
                                                         "terraria",
                                                         "stardewvalley",
                                                         "factorio",
                                                         "among us",
                                                         "fallguys_client_game",
                                                         "helldivers2",
                                                         "paladins",
                                                         "smite",
                                                         "hunt",
                                                         "lethalcompany",
                                                         "palworld",
                                                         "rust",
                                                         "unturned",
                                                         "gmod",
                                                         "hl2"};

constexpr std::array<std::string_view, 14> game_path_fragments = {
    "\\steamapps\\common\\",
    "\\epic games\\",
    "\\gog games\\",
    "\\gog galaxy\\games\\",
    "\\riot games\\",
    "\\ubisoft game launcher\\games\\",
    "\\origin games\\",
    "\\ea games\\",
    "\\battle.net\\",
    "\\xboxgames\\",
    "\\rockstar games\\",
    "\\blizzard\\",
    "\\program files\\modifiwindow\\",
    "\\games\\"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

template <std::size_t N>
bool contains_name(const std::array<std::string_view, N>& table, std::string_view name) {
  for (std::string_view entry : table)
    if (entry == name) return true;
  return false;
}

}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string file_stem(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

bool covers_monitor(std::span<const platform::Rect> monitors, const platform::Rect& window) {
  for (const platform::Rect& m : monitors) {
    if (window.left <= m.left && window.top <= m.top && window.right >= m.right &&
        window.bottom >= m.bottom)
      return true;
  }
  return false;
}

bool is_game(std::string_view app, std::string_view path, bool borderless_full) {
  // Program names are lower-cased in ASCII only; every table entry is ASCII.
  const std::string lower_app = lower_ascii(app);
  if (contains_name(launcher_names, lower_app)) return true;
  if (borderless_full) return true;
  if (contains_name(game_names, lower_app)) return true;
  std::string lower_path = lower_ascii(path);
  for (char& c : lower_path)
    if (c == '/') c = '\\';
  for (std::string_view fragment : game_path_fragments)
    if (lower_path.find(fragment) != std::string::npos) return true;
  return false;
}

bool is_shell_host_app(std::string_view app) {
  for (std::string_view host : shell_host_apps)
    if (equals_ignore_ascii_case(app, host)) return true;
  return false;
}

void icon_bgra_to_rgba(std::span<std::uint8_t> pixels) {
  const std::size_t count = pixels.size() / 4;
  bool any_alpha = false;
  for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = pixels[i * 4 + 3] != 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = &pixels[i * 4];
    if (!any_alpha && (p[0] != 0 || p[1] != 0 || p[2] != 0)) p[3] = 255;
    std::swap(p[0], p[2]);
  }
}

std::optional<std::uint32_t> thumbnail_height(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  std::uint64_t height =
      static_cast<std::uint64_t>(h) * thumbnail_width / static_cast<std::uint64_t>(w);
  if (height == 0) height = 1;
  if (height > 65535) return std::nullopt;
  return static_cast<std::uint32_t>(height);
}

nlohmann::ordered_json to_json(const CaptureSource& source) {
  nlohmann::ordered_json out;
  out["id"] = source.id;
  out["kind"] = source.kind;
  out["title"] = source.title;
  out["app"] = source.app;
  out["icon"] = source.icon ? nlohmann::ordered_json(*source.icon) : nlohmann::ordered_json();
  out["game"] = source.game;
  out["minimized"] = source.minimized;
  out["pid"] = source.pid;
  out["w"] = source.w;
  out["h"] = source.h;
  out["primary"] = source.primary;
  out["index"] = source.index;
  return out;
}

std::vector<CaptureSource> screen_entries(std::span<const platform::MonitorInfo> monitors) {
  std::vector<platform::MonitorInfo> ordered(monitors.begin(), monitors.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.primary && !b.primary; });
  std::vector<CaptureSource> entries;
  entries.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    CaptureSource entry;
    entry.id = "screen:" + std::to_string(ordered[i].handle);
    entry.kind = "screen";
    entry.w = ordered[i].rect.width();
    entry.h = ordered[i].rect.height();
    entry.primary = ordered[i].primary;
    entry.index = static_cast<std::uint32_t>(i + 1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<CaptureSource> filter_window(const WindowFacts& window,
                                           const WindowFilterContext& context) {
  if (!window.visible || window.title.empty()) return std::nullopt;
  if (window.tool_window && !window.app_window) return std::nullopt;
  if (window.has_owner && !window.app_window) return std::nullopt;
  if (window.cloaked) return std::nullopt;
  if (contains_name(skipped_window_classes, window.class_name)) return std::nullopt;
  if (window.pid == context.own_pid) return std::nullopt;
  if (!window.rect) return std::nullopt;
  const std::int32_t w = window.rect->width();
  const std::int32_t h = window.rect->height();
  if (!window.minimized && (w < 80 || h < 40)) return std::nullopt;

  const std::string path = context.image_path ? context.image_path(window.pid) : std::string();
  std::string app = file_stem(path);
  if (is_shell_host_app(app)) return std::nullopt;
  const bool borderless_full = !window.minimized && !window.full_caption &&
                               covers_monitor(context.monitor_rects, *window.rect);

  CaptureSource entry;
  entry.id = "window:" + std::to_string(window.handle);
  entry.kind = "window";
  entry.title = window.title;
  if (!path.empty() && context.icon) entry.icon = context.icon(path, window);
  entry.game = is_game(app, path, borderless_full);
  entry.app = std::move(app);
  entry.minimized = window.minimized;
  entry.pid = window.pid;
  entry.w = w;
  entry.h = h;
  return entry;
}

}  // namespace kestrin::capture
