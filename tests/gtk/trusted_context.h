#pragma once

#include <array>
#include <string>
#include <utility>

#include "base/result.h"
#include "context/app_context.h"
#include "context/grants.h"
#include "fixture.h"

namespace kestrin::shell::testing {

// The test program's context with the program's real grants for the web application at
// https://app.kestrin.test and the site at https://kestrin.test.
inline Result<context::AppContext> trusted_test_context() {
  context::AppContext context = test_context();
  const std::array<std::string, 2> trusted = {"https://app.kestrin.test", "https://kestrin.test"};
  auto access = context::build_access_table(context::build_manifests(), trusted);
  if (!access) return std::move(access).take_error();
  context.access = std::move(*access);
  return context;
}

}  // namespace kestrin::shell::testing
