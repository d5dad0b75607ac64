/*
 * Turns links of the program's scheme into addresses of the web application and brings them to the
 * main window. At start-up choose_start_url maps the first link held; later links arrive as JSON
 * payloads in on_deep_link, which register_deep_links connects. Both paths go through
 * map_deep_link, so a link gives the same address either way.
 */
#include "app/deep_links.h"

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "app/visibility.h"
#include "app/web_app.h"
#include "base/log.h"
#include "base/url.h"

namespace kestrin {
namespace {

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The code goes into the address without escaping, so anything but ASCII letters and digits is
// refused.
bool is_join_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> map_deep_link(std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed || parsed->scheme() != kDeepLinkScheme) return std::nullopt;
  const std::string_view path = trim_slashes(parsed->pathname());
  std::string_view code;
  if (parsed->has_host() && (parsed->hostname() == "join" || parsed->hostname() == "invite")) {
    code = path;
  } else if (path.starts_with("join/") || path.starts_with("invite/")) {
    code = path.substr(path.find('/') + 1);
    code = code.substr(0, code.find('/'));
  }
  if (is_join_code(code)) return WEB_APP_ROOT + "#join/" + std::string(code);
  return WEB_APP_ROOT;
}

std::string start_url_for(const Result<std::vector<std::string>>& links) {
  if (!links || links->empty()) return WEB_APP_ROOT;
  return map_deep_link(links->front()).value_or(WEB_APP_ROOT);
}

std::string choose_start_url(shell::App& app) {
  auto* links = app.managed().try_state<shell::DeepLinks>();
  if (!links) return WEB_APP_ROOT;
  return start_url_for(links->current());
}

void on_deep_link(shell::App& app, std::string_view payload) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and ends at
  // the next check.
  const auto parsed = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array() || parsed.empty()) return;
  // Every element is checked before anything happens, so one bad entry drops the payload even if
  // the first link is good.
  for (const auto& element : parsed) {
    if (!element.is_string() || !url::parse(element.get<std::string>())) return;
  }
  const auto address = map_deep_link(parsed.front().get<std::string>());
  if (!address) return;
  if (auto window = find_main_window(app)) {
    if (auto target = url::parse(*address))
      ignore_failure(window->webview().navigate(target->href()));
  }
  show_main_window(app);
}

// Either pointer may be null, and the step that needs it is then skipped.
void on_second_instance(shell::DeepLinks* links, shell::App* app,
                        const std::vector<std::string>& args) {
  if (links) links->handle_cli_arguments(args);
  if (app) show_main_window(*app);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& /*working_directory*/) {
  on_second_instance(app.managed().try_state<shell::DeepLinks>(), &app, args);
}

void register_deep_links(shell::App& app) {
  auto* links = app.managed().try_state<shell::DeepLinks>();
  if (!links) return;
  ignore_failure(links->register_all());
  // The callback refers to the app, which must outlive the registration.
  links->on_open_url([&app](std::string_view payload) { on_deep_link(app, payload); });
}

}  // namespace kestrin
