#include "app/run.h"

#include <cstdio>

#include "base/fatal.h"
#include "context/app_context.h"

namespace kestrin {
namespace {

int run_program(int /*argc*/, char** /*argv*/) {
  auto context =
      context::build_context_on_thread(context::AssetStore{}, context::BuildSettings::from_build());
  if (!context) {
    std::fputs("failed to create the generated context: it stopped during its creation\n", stderr);
    return kFatalExitCode;
  }
  // Until the shell exists, the program shows the context it was built with.
  std::printf("%s %s (%s)\n", context->package_info.name.c_str(),
              context->package_info.version.to_string().c_str(),
              context->config.identifier.c_str());
  std::printf("grants: %zu command keys\n", context->access.allowed.size());
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  int exit_code = kFatalExitCode;
  // A fatal error on the main thread ends the process with the fatal exit code.
  run_thread_body([&] { exit_code = run_program(argc, argv); });
  return exit_code;
}

}  // namespace kestrin
