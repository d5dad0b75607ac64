// Any bytes as a URL, alone and against a base, and as a URL pattern: no crash, no sanitizer
// report, and every URL that parses serializes to printable ASCII that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "base/url_pattern.h"

using namespace kestrin;

namespace {

const url::Url& base_url() {
  static const url::Url base = *url::parse("https://example.com/a/b?c#d");
  return base;
}

void check_url(const Result<url::Url>& parsed) {
  if (!parsed) return;
  const std::string href = parsed->href();
  for (char c : href) {
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  }
  const auto again = url::parse(href);
  if (!again || again->href() != href) __builtin_trap();
  (void)parsed->origin();
  (void)parsed->host();
  (void)parsed->search();
  (void)parsed->hash();
}

void check_pattern(std::string_view text, const Result<url::Url>& page) {
  const auto pattern = url::UrlPattern::create(text);
  if (!pattern) return;
  if (page) (void)pattern->test(*page);
  (void)pattern->test(base_url());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto alone = url::parse(text);
  check_url(alone);
  check_url(url::parse(text, &base_url()));
  check_pattern(text, alone);
  return 0;
}
