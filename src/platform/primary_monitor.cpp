#include "platform/primary_monitor.h"

namespace kestrin::platform {
namespace {

bool is_laptop_panel(std::string_view connector) {
  constexpr std::string_view prefix = "LVDS";
  if (connector.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = connector[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> choose_primary_monitor(std::span<const MonitorCandidate> monitors) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].marked_primary) return i;
  }
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (!monitors[i].counted) continue;
    if (is_laptop_panel(monitors[i].connector)) return i;
    if (!first) first = i;
  }
  return first.value_or(0);
}

}  // namespace kestrin::platform
