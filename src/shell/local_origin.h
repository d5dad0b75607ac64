#pragma once

#include <string_view>

#include "base/url.h"
#include "context/grants.h"

namespace kestrin::shell {

// The origin the shell serves its embedded pages from: kestrin-app://localhost/index.html.
inline constexpr std::string_view kLocalScheme = "kestrin-app";
inline constexpr std::string_view kLocalHost = "localhost";

inline bool is_local_page(const url::Url& page) {
  return page.scheme() == kLocalScheme && page.hostname() == kLocalHost;
}

// How the grants see a calling page.
inline context::CallOrigin call_origin(const url::Url& page) {
  return is_local_page(page) ? context::CallOrigin::local() : context::CallOrigin::remote(page);
}

}  // namespace kestrin::shell
