#include "shell/webview.h"

#include <string>

#include "base/fatal.h"
#include "shell/local_origin.h"

namespace kestrin::shell {

Result<url::Url> resolve_page_url(std::string_view text) {
  static const url::Url base = [] {
    auto parsed = url::parse(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/");
    if (!parsed) fatal("the local asset origin does not parse: " + parsed.error());
    return std::move(parsed).value();
  }();
  return url::parse(text, &base);
}

}  // namespace kestrin::shell
