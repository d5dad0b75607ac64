#include "shell/deep_link.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/url.h"

namespace kestrin::shell {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

class DeepLinkFeature final : public Feature {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> start(App& app) override {
    const auto& config = app.context().config;
    std::vector<std::string> schemes;
    if (const auto* plugin = config.plugin("deep-link")) {
      const auto desktop = plugin->find("desktop");
      if (desktop != plugin->end() && desktop->is_object()) {
        const auto listed = desktop->find("schemes");
        if (listed != desktop->end() && listed->is_array()) {
          for (const auto& scheme : *listed) {
            // Only real scheme names: they end up in the desktop's files.
            if (scheme.is_string() && is_scheme_name(scheme.get<std::string>())) {
              schemes.push_back(scheme.get<std::string>());
            }
          }
        }
      }
    }
    std::string identifier = config.identifier;
    std::string product = config.product_name;
    auto registrar = [identifier, product](const std::vector<std::string>& wanted) -> Result<void> {
      return register_scheme_handler(identifier, product, wanted);
    };
    auto links = std::make_unique<DeepLinks>(std::move(schemes), std::move(registrar));
    links->handle_cli_arguments(app.args());
    app.managed().manage(std::move(links));
    return {};
  }
};

}  // namespace

DeepLinks::DeepLinks(std::vector<std::string> schemes, Registrar registrar)
    : schemes_(std::move(schemes)), registrar_(std::move(registrar)) {}

Result<std::vector<std::string>> DeepLinks::current() const { return *current_.lock(); }

Result<void> DeepLinks::register_all() {
  if (schemes_.empty()) return {};
  if (!registrar_) return make_error("deep link: no way to register the schemes here");
  return registrar_(schemes_);
}

void DeepLinks::on_open_url(Handler handler) {
  handlers_.lock()->push_back(std::make_shared<Handler>(std::move(handler)));
}

std::optional<std::string> DeepLinks::link_in(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  auto parsed = url::parse(args[1]);
  if (!parsed) return std::nullopt;
  if (std::find(schemes_.begin(), schemes_.end(), parsed->scheme()) == schemes_.end()) {
    return std::nullopt;
  }
  return parsed->href();
}

void DeepLinks::handle_cli_arguments(const std::vector<std::string>& args) {
  auto link = link_in(args);
  if (!link) return;
  *current_.lock() = {*link};
  const std::string payload = nlohmann::json::array({*link}).dump();
  // Handlers are called with no lock held; one of them may add another.
  const auto handlers = *handlers_.lock();
  for (const auto& handler : handlers) {
    if (*handler) (*handler)(payload);
  }
}

bool is_scheme_name(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::unique_ptr<Feature> deep_link_feature() { return std::make_unique<DeepLinkFeature>(); }

std::string scheme_handler_entry_name(std::string_view identifier) {
  return std::string(identifier) + "-handler";
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id) {
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
  std::vector<std::string_view> lines;
  for (std::string_view rest = mimeapps; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<std::string> out;
  bool in_defaults = false, seen_defaults = false, written = false;
  std::size_t insert_at = 0;  // after the last key of [Default Applications]
  for (std::string_view raw : lines) {
    const std::string_view line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      in_defaults = line == "[Default Applications]";
      if (in_defaults) {
        seen_defaults = true;
        insert_at = out.size() + 1;
      }
    } else if (in_defaults && !line.empty() && line.front() != '#') {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos && trim(line.substr(0, equals)) == mime_type) {
        if (!written) out.push_back(entry);
        written = true;
        insert_at = out.size();
        continue;
      }
      insert_at = out.size() + 1;
    }
    out.emplace_back(raw);
  }
  if (!written) {
    if (seen_defaults) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
    } else {
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
      out.push_back(entry);
    }
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

}  // namespace kestrin::shell
