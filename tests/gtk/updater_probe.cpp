// A small program that updates itself, for the end-to-end test of the updater: it checks the
// feed it is given, downloads and verifies the package, installs it over its own file and
// restarts, so what runs next is the new build.
//
//   kestrin_updater_probe --feed URL --ca CA.pem --pubkey BASE64 [more arguments]
//
// Exit codes: 3 nothing was downloaded, 4 the install failed, 2 bad arguments.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "context/app_context.h"
#include "shell/app.h"
#include "shell/updater.h"
#include "updater/updater.h"

using namespace kestrin;

int main(int argc, char** argv) {
  std::string feed, ca, pubkey;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--feed")
      feed = argv[++i];
    else if (name == "--ca")
      ca = argv[++i];
    else if (name == "--pubkey")
      pubkey = argv[++i];
  }
  if (feed.empty() || ca.empty() || pubkey.empty()) return 2;

  context::AppContext context;
  context.config.product_name = "Kestrin updater probe";
  context.config.version = "0.4.1";
  context.config.identifier = "com.kestrin.desktop.test";
  nlohmann::ordered_json entry = {{"endpoints", {feed}}, {"pubkey", pubkey}};
  context.config.plugins.emplace_back("updater", entry);

  shell::UpdaterOptions options;
  options.test_ca_bundle = ca;
  auto app = shell::AppBuilder()
                 .args(argc, argv)
                 .feature(shell::updater_feature(options))
                 .setup([](shell::App& app) -> Result<void> {
                   app.managed().manage(std::make_unique<Upd>());
                   updater::Host& host = updater::app_host(app);
                   (void)updater::check_and_download(host);
                   if (!host.upd().pending.lock()->has_value()) {
                     app.exit(3);
                     return {};
                   }
                   updater::install_pending(host);
                   // After a successful install the restart was asked for first and stands.
                   app.exit(4);
                   return {};
                 })
                 .build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  try {
    (*app)->run();
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return kFatalExitCode;
  }
}
