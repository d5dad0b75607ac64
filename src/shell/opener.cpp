#include "shell/opener.h"

#include "base/url.h"

namespace kestrin::shell {

Result<std::string> url_for_opener(std::string_view text) {
  auto url = url::parse(text);
  if (!url) return make_error("open link: " + url.error());
  const std::string& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return make_error("open link: " + scheme + " links are not opened outside the program");
  }
  if (scheme != "mailto" && url->hostname().empty()) return make_error("open link: no host");
  return url->href();
}

}  // namespace kestrin::shell
