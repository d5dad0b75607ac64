// URL patterns as the access rules write them, and the matching part of the web-platform-tests
// URL Pattern data.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/url.h"
#include "base/url_pattern.h"
#include "test_data.h"

namespace {

namespace url = kestrin::url;
using nlohmann::json;
using url::Component;
using url::UrlPattern;

bool pattern_matches(const UrlPattern& pattern, const std::string& page) {
  const auto parsed = url::parse(page);
  return parsed && pattern.test(*parsed);
}

TEST(UrlPattern, AppOriginRule) {
  const auto pattern = UrlPattern::create("https://app.example.com/*");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  EXPECT_EQ(pattern->text(), "https://app.example.com/*");
  struct Case {
    const char* page;
    bool matches;
  };
  const Case table[] = {
      {"https://app.example.com/", true},
      {"https://app.example.com/a/b?x=1#y", true},
      {"https://APP.Example.COM/a", true},  // the page URL's host is lower-cased by parsing
      {"https://app.example.com:443/", true},
      {"https://user:secret@app.example.com/", true},  // username and password default to "*"
      {"http://app.example.com/", false},
      {"https://app.example.com:8443/", false},
      {"https://evil.app.example.com/", false},
      {"https://app.example.com.evil.com/", false},
      {"https://app.example.comx/", false},
      {"https://app.example.co/", false},
      {"wss://app.example.com/", false},
  };
  for (const Case& test : table) {
    EXPECT_EQ(pattern_matches(*pattern, test.page), test.matches) << test.page;
  }
}

TEST(UrlPattern, WildcardsAndCanonicalLiterals) {
  struct Case {
    const char* pattern;
    const char* page;
    bool matches;
  };
  const Case table[] = {
      {"https://*.example.com/*", "https://a.b.example.com/x", true},
      {"https://*.example.com/*", "https://example.com/x", false},
      {"https://*.example.com/*", "https://a.example.com.evil/x", false},
      {"https://app.example.com", "https://app.example.com/any/path?q#h", true},
      {"https://app.example.com:*/*", "https://app.example.com:8443/", true},
      {"https://app.example.com:8443/*", "https://app.example.com:8443/x", true},
      {"HTTPS://App.Example.COM/*", "https://app.example.com/", true},
      {"https://app.example.com:443/*", "https://app.example.com/", true},
      {"https://app.example.com/a b/*", "https://app.example.com/a%20b/c", true},
      {"https://app.example.com/docs/*/edit", "https://app.example.com/docs/1/2/edit", true},
      {"https://app.example.com/docs/*/edit", "https://app.example.com/docs/edit", false},
      {"https://app.example.com/*.png", "https://app.example.com/a.png", true},
      {"https://app.example.com/*.png", "https://app.example.com/a.png?x", true},
      {"https://app.example.com?x=1", "https://app.example.com/?x=1", true},
      {"https://app.example.com?x=1", "https://app.example.com/a?x=1", false},
      {"https://app.example.com/#top", "https://app.example.com/#top", true},
      {"https://app.example.com/#top", "https://app.example.com/?q#top", false},
      {"https://[\\:\\:1]:8080/*", "https://[0::1]:8080/", true},
      {"kestrin-app://localhost/*", "kestrin-app://localhost/index.html", true},
      {"kestrin-app://localhost/*", "kestrin-app://LOCALHOST/index.html", false},  // opaque host
      {"https://app.example.com/*x/..", "https://app.example.com/a", true},        // folds to "/*"
      {"https://app.example.com/\\*", "https://app.example.com/*", true},
      {"https://app.example.com/\\*", "https://app.example.com/x", false},
  };
  for (const Case& test : table) {
    const auto pattern = UrlPattern::create(test.pattern);
    ASSERT_TRUE(pattern.ok()) << test.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern_matches(*pattern, test.page), test.matches)
        << test.pattern << " " << test.page;
  }
}

TEST(UrlPattern, ConstructorStringKeepsAbsentApartFromEmpty) {
  const auto origin_rule = url::parse_constructor_string("https://app.example.com/*");
  ASSERT_TRUE(origin_rule.ok()) << origin_rule.error();
  EXPECT_EQ(origin_rule->protocol, "https");
  EXPECT_EQ(origin_rule->username, std::nullopt);
  EXPECT_EQ(origin_rule->password, std::nullopt);
  EXPECT_EQ(origin_rule->hostname, "app.example.com");
  EXPECT_EQ(origin_rule->port, "");  // a hostname without a port means the default port
  EXPECT_EQ(origin_rule->pathname, "/*");
  EXPECT_EQ(origin_rule->search, std::nullopt);
  EXPECT_EQ(origin_rule->hash, std::nullopt);

  const auto full = url::parse_constructor_string("https://u\\:p@host:8080/path?q=1#frag");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->port, "8080");
  EXPECT_EQ(full->pathname, "/path");
  EXPECT_EQ(full->search, "q=1");
  EXPECT_EQ(full->hash, "frag");

  const auto hash_only = url::parse_constructor_string("https://host#frag");
  ASSERT_TRUE(hash_only.ok()) << hash_only.error();
  EXPECT_EQ(hash_only->pathname, "/");
  EXPECT_EQ(hash_only->search, "");

  // The caller may widen what the string left empty before compiling.
  auto init = *url::parse_constructor_string("https://app.example.com");
  init.search = "*";
  const auto widened = UrlPattern::create(init, "https://app.example.com");
  ASSERT_TRUE(widened.ok()) << widened.error();
  EXPECT_EQ(widened->pattern(Component::kPathname), "*");
  EXPECT_EQ(widened->pattern(Component::kPort), "");
  EXPECT_EQ(widened->text(), "https://app.example.com");
}

TEST(UrlPattern, RefusesWhatItCannotMatch) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case table[] = {
      {"https://app.example.com/:id", "unsupported URL pattern syntax: named group"},
      {"https://u:p@app.example.com/*", "unsupported URL pattern syntax: named group"},
      {"https://app.example.com/(\\d+)", "unsupported URL pattern syntax: regexp group"},
      {"https://app.example.com/*?", "unsupported URL pattern syntax: modifier after \"*\""},
      {"https://app.example.com/**", "unsupported URL pattern syntax: modifier after \"*\""},
      {"https://{app.}?example.com/*", "unsupported URL pattern syntax: group"},
      {"https://app.example.com/a+", "unsupported URL pattern syntax: modifier \"+\""},
      {"/relative/*", "invalid URL pattern: no protocol"},
      {"https://exa mple.com/*", "invalid URL pattern: hostname \"exa mple.com\": invalid URL: "},
      {"https://app.example.com:99999/*", "invalid URL pattern: port \"99999\": port out of range"},
      {"https://app.example.com:80a/*", "invalid URL pattern: port \"80a\": invalid port"},
      {"ht$tps://app.example.com/*",
       "invalid URL pattern: protocol \"ht$tps\": invalid URL scheme"},
      {"https://app.example.com/\\", "invalid URL pattern: pathname \"/\\\": '\\' at the end"},
      {"https://[::1]/*", "invalid URL pattern: hostname \"[::1]\": ':' without a name"},
      {"https://[\\:\\:x]/*", "invalid URL pattern: hostname \"[\\:\\:x]\": not an IPv6 address"},
      {"https://app.example.com/\xFF", "invalid URL pattern: text is not UTF-8"},
  };
  for (const Case& test : table) {
    const auto pattern = UrlPattern::create(test.pattern);
    ASSERT_FALSE(pattern.ok()) << test.pattern;
    EXPECT_EQ(pattern.error().substr(0, std::string(test.error).size()), test.error)
        << test.pattern << ": " << pattern.error();
  }
}

// The data file's cases with one constructor string, no base URL or options, and one URL string
// as input. Patterns this subset refuses as unsupported syntax are counted apart.
TEST(UrlPatternConformance, LiteralAndWildcardCases) {
  const std::string text = kestrin::test_support::read_test_data("urlpatterntestdata.json");
  const std::pair<Component, const char*> components[] = {
      {Component::kProtocol, "protocol"}, {Component::kUsername, "username"},
      {Component::kPassword, "password"}, {Component::kHostname, "hostname"},
      {Component::kPort, "port"},         {Component::kPathname, "pathname"},
      {Component::kSearch, "search"},     {Component::kHash, "hash"},
  };
  int total = 0, passed = 0, unsupported = 0;
  for (const json& test : json::parse(text)) {
    const json& patterns = test["pattern"];
    const json inputs = test.value("inputs", json::array());
    if (patterns.size() != 1 || !patterns[0].is_string() || inputs.size() != 1 ||
        !inputs[0].is_string()) {
      continue;
    }
    const auto source = patterns[0].get<std::string>();
    const auto pattern = UrlPattern::create(source);
    if (!pattern.ok() && pattern.error().rfind("unsupported URL pattern syntax", 0) == 0) {
      ++unsupported;
      continue;
    }
    ++total;
    std::string failure;
    const json& expected = test["expected_obj"];
    if (expected == "error") {
      if (pattern.ok()) failure = "compiled, expected an error";
    } else if (!pattern.ok()) {
      failure = pattern.error();
    } else {
      const json empty = test.value("exactly_empty_components", json::array());
      for (const auto& [component, name] : components) {
        std::string want = "*";
        if (expected.contains(name)) {
          want = expected[name].get<std::string>();
        } else if (std::find(empty.begin(), empty.end(), name) != empty.end()) {
          want = "";
        }
        if (pattern->pattern(component) != want) {
          failure += std::string(name) + " is " + pattern->pattern(component) + ", expected " +
                     want + "; ";
        }
      }
      const bool want_match = !test["expected_match"].is_null();
      if (pattern_matches(*pattern, inputs[0].get<std::string>()) != want_match) {
        failure += want_match ? "does not match the input" : "matches the input";
      }
    }
    if (failure.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << source << " with " << inputs[0] << ": " << failure;
    }
  }
  std::cout << "URL pattern subset: " << passed << "/" << total << " passed, " << unsupported
            << " outside the subset\n";
  EXPECT_GT(total, 20);
}

}  // namespace
