#include "shell/deep_link.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/url.h"
#include "platform/desktop_entry.h"

namespace kestrin::shell {
namespace {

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
            if (scheme.is_string() && platform::is_scheme_name(scheme.get<std::string>())) {
              schemes.push_back(scheme.get<std::string>());
            }
          }
        }
      }
    }
    std::string identifier = config.identifier;
    std::string product = config.product_name;
    auto registrar = [identifier, product](const std::vector<std::string>& wanted) -> Result<void> {
      return platform::register_scheme_handler(identifier, product, wanted);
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

std::unique_ptr<Feature> deep_link_feature() { return std::make_unique<DeepLinkFeature>(); }

}  // namespace kestrin::shell
