// Any bytes as a link given to the program: no crash, no sanitizer report, none exactly when
// the text is no URL of the program's scheme, and otherwise the web application's address or
// its join route with a code of letters and digits, which the URL parser keeps as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_links.h"
#include "app/web_app.h"
#include "base/url.h"

using namespace kestrin;

namespace {

bool plain_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mapped = map_deep_link(text);
  const auto parsed = url::parse(text);
  const bool of_scheme = parsed && parsed->scheme() == kDeepLinkScheme;
  if (mapped.has_value() != of_scheme) __builtin_trap();

  const std::string start = start_url_for(std::vector<std::string>{std::string(text)});
  if (!mapped) {
    if (start != WEB_APP_ROOT) __builtin_trap();
    return 0;
  }
  if (start != *mapped) __builtin_trap();
  if (*mapped != WEB_APP_ROOT) {
    const std::string prefix = WEB_APP_ROOT + "#join/";
    if (!mapped->starts_with(prefix) || !plain_code(mapped->substr(prefix.size()))) {
      __builtin_trap();
    }
  }
  // The main window navigates to the parsed address: it must be the address itself.
  const auto target = url::parse(*mapped);
  if (!target || target->href() != *mapped) __builtin_trap();
  return 0;
}
