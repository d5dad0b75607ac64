#include "shell/app.h"

namespace kestrin::shell {

AppBuilder& AppBuilder::args(int argc, char** argv) {
  parts_.args.clear();
  for (int i = 0; i < argc; ++i) parts_.args.emplace_back(argv[i] ? argv[i] : "");
  return *this;
}

AppBuilder& AppBuilder::feature(std::unique_ptr<Feature> feature) {
  parts_.features.push_back(std::move(feature));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupCallback setup) {
  parts_.setup = std::move(setup);
  return *this;
}

AppBuilder& AppBuilder::asset_loader(AssetLoader loader) {
  parts_.asset_loader = std::move(loader);
  return *this;
}

AppBuilder& AppBuilder::web_extension_folder(std::string folder) {
  parts_.web_extension_folder = std::move(folder);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(context::AppContext context) {
  return build_platform_app(std::move(parts_), std::move(context));
}

}  // namespace kestrin::shell
