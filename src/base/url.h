#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// URLs as web content sees them: the WHATWG URL Standard's parser, serializer and API getters.
namespace kestrin::url {

class Parser;

// A parsed URL record. Every component holds canonical text (already percent-encoded).
class Url {
 public:
  // The getters of the URL Standard's API, e.g. for "https://u:p@app.example.com:8443/a?b#c":
  // "https:", "u", "p", "app.example.com:8443", "app.example.com", "8443", "/a", "?b", "#c".
  std::string href() const;
  std::string protocol() const { return scheme_ + ':'; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;
  const std::string& hostname() const;
  std::string port() const;  // empty for none, and for the scheme's default port
  const std::string& pathname() const { return path_; }
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  std::string origin() const;  // "https://app.example.com", or "null" for an opaque origin

  // The record itself, where absent and empty differ.
  const std::string& scheme() const { return scheme_; }  // lower case, no ':'
  bool is_special() const { return special_; }
  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized: domain, "1.2.3.4", "[::1]", opaque or ""
  std::optional<std::uint16_t> port_;
  std::string path_;  // "/seg/seg" (one '/' before each segment), or the opaque path text
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Parses input, resolving it against base when it is relative. Never throws; bad input is an
// error such as "invalid URL: missing scheme".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// One component on its own, canonicalized as the URL Standard's setters do it; URL patterns
// canonicalize their literal text with this. `special` says whether the component belongs to a
// URL with a special scheme: a domain or an opaque host, a path with dot segments folded ('/' the
// only separator) or an opaque path, the special-query encode set or the query one. `scheme` is
// used only for kPort, whose default port becomes "".
enum class Component {
  kProtocol,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash
};
Result<std::string> canonicalize_component(Component component, std::string_view text, bool special,
                                           std::string_view scheme = {});

}  // namespace kestrin::url
