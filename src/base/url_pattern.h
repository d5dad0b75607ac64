#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

// The part of the URL Pattern Standard the access rules use: patterns such as
// "https://app.example.com/*" made of literal text and the "*" wildcard.
namespace kestrin::url {

// A pattern's components as written. An absent component is one the text did not give; create()
// makes it "*". An empty one matches only the empty string.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
};

// Splits "protocol://[username[:password]@]hostname[:port][pathname][?search][#hash]" as the
// standard's constructor string parser does, with its defaults for what follows a given part:
// a hostname without a port gets port "", a search or hash after the authority gets pathname
// "/" (special schemes) or "", a hash gets search "". A pattern without a protocol is an error,
// as there is no base URL to resolve it against.
Result<UrlPatternInit> parse_constructor_string(std::string_view text);

class UrlPattern {
 public:
  static constexpr int kComponentCount = 8;  // one for each url::Component

  // Compiles every component: literal text ('\' escapes a character) is canonicalized for its
  // component (lower-case scheme and host, default port to "", path percent-encoding) and "*"
  // matches any run. Named groups, regexp groups, modifiers and "{...}" are refused with
  // "unsupported URL pattern syntax: ...". text is kept for text().
  static Result<UrlPattern> create(const UrlPatternInit& init, std::string_view text = {});
  static Result<UrlPattern> create(std::string_view constructor_string);

  // Whether every component of url matches (search without '?', hash without '#').
  bool test(const Url& url) const;

  const std::string& text() const { return text_; }

  // The canonical pattern string of one component, e.g. "https" or "/*".
  const std::string& pattern(Component component) const {
    return components_[static_cast<int>(component)].pattern;
  }

  // Compiled form of one component: literals[0] * literals[1] * ... (one literal: no wildcard).
  struct CompiledComponent {
    std::string pattern;
    std::vector<std::string> literals;

    bool matches(std::string_view value) const;
  };

 private:
  UrlPattern() = default;

  std::string text_;
  CompiledComponent components_[kComponentCount];
};

}  // namespace kestrin::url
