// The URL parser against the web-platform-tests conformance files, run as their own runners run
// them, plus cases they lack.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "test_data.h"

namespace {

namespace url = kestrin::url;
using kestrin::test_support::read_test_data;
using nlohmann::json;

// Cases of the conformance files this parser is known to get wrong, each with its reason. Any
// other failure fails the test, and so does a case listed here that has started to pass.
struct KnownRest {
  const char* file;
  std::string input;
  const char* reason;
  const char* base = nullptr;  // the case's base, for urltestdata.json's cases that have one
};
constexpr char kNewIdeographs[] =
    "a CJK ideograph that Unicode 17.0 added (U+32931, U+32B9A), which ICU 72 with Unicode 15.0's "
    "tables refuses as unassigned";
const std::vector<KnownRest> kKnownRest = {
    {"IdnaTestV2.json", "\U0003293120.\u97F3.\uA8661.", kNewIdeographs},
    {"IdnaTestV2.json", "\U00032B9A9\uA369\u17D3.ss", kNewIdeographs},
    {"IdnaTestV2.json", "\U00032B9A9\uA369\u17D3.SS", kNewIdeographs},
};

int hex_escape_value(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// urltestdata.json has lone UTF-16 surrogates, which a browser turns into U+FFFD before parsing and
// a JSON reader refuses; make that replacement in the text.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const int unit = hex_escape_value(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = hex_escape_value(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text.substr(i, 2));  // any other escape, "\\" included
      ++i;
    }
  }
  return out;
}

// The objects of a conformance file; its strings are comments.
std::vector<json> load_cases(const char* file) {
  std::vector<json> cases;
  for (const json& item : json::parse(replace_lone_surrogates(read_test_data(file)))) {
    if (item.is_object()) cases.push_back(item);
  }
  return cases;
}

// The URL API's getters, by the names the conformance files give them.
using Getter = std::string (*)(const url::Url&);
const std::pair<const char*, Getter> kGetters[] = {
    {"href", [](const url::Url& u) { return u.href(); }},
    {"protocol", [](const url::Url& u) { return u.protocol(); }},
    {"username", [](const url::Url& u) { return u.username(); }},
    {"password", [](const url::Url& u) { return u.password(); }},
    {"host", [](const url::Url& u) { return u.host(); }},
    {"hostname", [](const url::Url& u) { return u.hostname(); }},
    {"port", [](const url::Url& u) { return u.port(); }},
    {"pathname", [](const url::Url& u) { return u.pathname(); }},
    {"search", [](const url::Url& u) { return u.search(); }},
    {"hash", [](const url::Url& u) { return u.hash(); }},
    {"origin", [](const url::Url& u) { return u.origin(); }},
};

// Names the first getter that differs from the expected object's field of that name, or "".
std::string compare_getters(const url::Url& result, const json& expected) {
  for (const auto& [name, getter] : kGetters) {
    if (!expected.contains(name)) continue;
    const std::string actual = getter(result);
    const auto wanted = expected[name].get<std::string>();
    if (actual != wanted) return std::string(name) + " is " + actual + ", expected " + wanted;
  }
  return "";
}

// urltestdata.json as its runners use it: new URL(input, base), where a base that does not
// parse makes the constructor throw, then each getter (the URL API's constructor and origin
// tests). searchParams, which this URL type does not have, is the one field not compared.
std::string check_parsing_case(const json& test) {
  const bool expect_failure = test.value("failure", false);
  std::optional<url::Url> base;
  if (!test["base"].is_null()) {
    auto parsed_base = url::parse(test["base"].get<std::string>());
    if (!parsed_base) return expect_failure ? "" : "base failed (" + parsed_base.error() + ")";
    base = std::move(*parsed_base);
  }
  const auto result = url::parse(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (expect_failure) return result ? "parsed as " + result->href() + ", expected failure" : "";
  if (!result) return "failed (" + result.error() + ")";
  return compare_getters(*result, test);
}

// toascii.json and IdnaTestV2.json as their runners use them: new URL("https://" + input +
// "/x") with the code points that would end the host percent-encoded first, so that all of the
// input reaches the host parser. An output of null means failure; a missing one, the input.
std::string check_host_case(const json& test) {
  const auto input = test["input"].get<std::string>();
  std::string encoded;
  for (char c : input) {
    if (std::string_view(":/?#\\").find(c) == std::string_view::npos) {
      encoded += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += {'%', kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 0xF]};
    }
  }
  const auto result = url::parse("https://" + encoded + "/x");
  const json output = test.contains("output") ? test["output"] : json(input);
  if (output.is_null()) return result ? "gave " + result->host() + ", expected failure" : "";
  if (!result) return "failed (" + result.error() + ")";
  const auto host = output.get<std::string>();
  return compare_getters(*result, json::object({{"host", host},
                                                {"hostname", host},
                                                {"pathname", "/x"},
                                                {"href", "https://" + host + "/x"}}));
}

// A case by its input and base: urltestdata.json has inputs that come again with other bases.
std::string case_key(const std::string& input, const json& base) {
  return json::array({input, base}).dump();
}

// Runs every case of a file (empty inputs of the host files skipped: they make no host) and
// prints the figure. Every failure must be in kKnownRest and every case there must fail.
void run_conformance_file(const char* file, std::string (*check)(const json&), bool skip_empty) {
  std::map<std::string, const char*> expected_failures;  // case key to reason
  for (const KnownRest& rest : kKnownRest) {
    if (rest.file != std::string_view(file)) continue;
    expected_failures[case_key(rest.input, rest.base ? json(rest.base) : json())] = rest.reason;
  }
  std::vector<std::string> known_failures;
  int total = 0, passed = 0;
  for (const json& test : load_cases(file)) {
    const auto input = test["input"].get<std::string>();
    if (skip_empty && input.empty()) continue;
    ++total;
    const std::string failure = check(test);
    const std::string key = case_key(input, test.value("base", json()));
    const auto known = expected_failures.find(key);
    if (failure.empty()) {
      ++passed;
      EXPECT_EQ(known, expected_failures.end())
          << file << ": " << key << " passes now; take it off the known rest";
    } else if (known == expected_failures.end()) {
      ADD_FAILURE() << file << ": " << key << ": " << failure;
    } else {
      known_failures.push_back(key + ": " + known->second);
    }
    if (known != expected_failures.end()) expected_failures.erase(known);
  }
  std::cout << file << ": " << passed << "/" << total << " passed\n";
  for (const std::string& failure : known_failures) std::cout << "  known rest " << failure << "\n";
  for (const auto& [key, reason] : expected_failures) {
    ADD_FAILURE() << file << ": known-rest case " << key << " is not in the file";
  }
  EXPECT_GT(total, 0) << file;
}

TEST(UrlConformance, UrlTestData) {
  run_conformance_file("urltestdata.json", check_parsing_case, false);
}

TEST(UrlConformance, ToAscii) { run_conformance_file("toascii.json", check_host_case, true); }

TEST(UrlConformance, IdnaTestV2) { run_conformance_file("IdnaTestV2.json", check_host_case, true); }

// International hosts the data files above do not hold: hyphen and length rules are off, the
// current UTS #46 table's answers where ICU's older one differs (the ends of its ranges), and the
// bidi rule holds for every label of a name with a right-to-left one.
TEST(UrlParse, InternationalHosts) {
  struct Case {
    std::string host;
    std::string ascii;  // "" when the URL fails
  };
  const std::string long_label = "\u00FC" + std::string(70, 'a');
  std::string many_labels, many_labels_ascii;  // longer in ASCII than the first output buffer
  for (int i = 0; i < 60; ++i) {
    many_labels += "\u00FC.";
    many_labels_ascii += "xn--tda.";
  }
  const Case table[] = {
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"-\u2020-.example", "xn-----82t.example"},
      {long_label + ".example", "xn--" + std::string(70, 'a') + "-tgh.example"},
      {many_labels + "com", many_labels_ascii + "com"},
      {"\u04C0.com", "xn--s5a.com"},
      {"\u36FC.com", "xn--snl.com"},
      {"\u10C5.example", "xn--tlj.example"},
      {"\u2132.example", "xn--73g.example"},
      {"look\u2061out.net", "lookout.net"},
      {"look\u2063out.net", "lookout.net"},
      {"look\u206Fout.net", "lookout.net"},
      {"look\u3164out.net", "lookout.net"},
      {"look\U0001D173out.net", "lookout.net"},
      {"look\U0001D17Aout.net", "lookout.net"},
      {"look\u17B5out.net", "lookout.net"},
      {"look\u05BEout.net", ""},
      {"look-out.\u05D0\u05D1.net", "look-out.xn--4dbc.net"},
      {"0a.\u05D0\u05D1.net", ""},  // in a right-to-left name no label starts with a digit
  };
  for (const Case& test : table) {
    const auto result = url::parse("https://" + test.host + "/x");
    if (test.ascii.empty()) {
      EXPECT_FALSE(result.ok()) << test.host << " gave " << (result ? result->hostname() : "");
    } else {
      EXPECT_EQ(result ? result->hostname() : result.error(), test.ascii) << test.host;
    }
  }
}

// What the data file cannot hold (bytes that are not UTF-8) or does not look at (the record
// behind the getters, and the error texts).
TEST(UrlParse, HandCases) {
  struct Case {
    std::string input;
    std::string href;  // "" when parsing fails
    std::string error;
  };
  const Case table[] = {
      {"https://app.example.com/\xFF\xC3?\xE2\x82#\x80",
       "https://app.example.com/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD#%EF%BF%BD", ""},
      {"https://\xFF.example/", "", "invalid URL: invalid international domain name"},
      {"app.example.com/x", "", "invalid URL: missing scheme"},
      {"https://app.example.com:65536/", "", "invalid URL: port out of range"},
      {"https://app.example.com:8a/", "", "invalid URL: invalid port"},
      {"https://user@/", "", "invalid URL: missing host"},
      {"http://4294967296/", "", "invalid URL: invalid IPv4 address"},
      {"http://0x100000000/", "", "invalid URL: invalid IPv4 address"},
      {"http://[1::2::3]/", "", "invalid URL: invalid IPv6 address"},
      {"http://exa%mple.com/", "", "invalid URL: forbidden code point in host"},
      {"https://0x7F.1/", "https://127.0.0.1/", ""},
      {"https://[0:0:0:0:1:0:0:0]/", "https://[::1:0:0:0]/", ""},
  };
  for (const Case& test : table) {
    const auto result = url::parse(test.input);
    if (test.href.empty()) {
      ASSERT_FALSE(result.ok()) << test.input;
      EXPECT_EQ(result.error().substr(0, test.error.size()), test.error) << test.input;
    } else {
      ASSERT_TRUE(result.ok()) << test.input << ": " << result.error();
      EXPECT_EQ(result->href(), test.href);
    }
  }
}

// File states and Windows drive letters, against the URL Standard's results, with the
// record's origin, which the conformance file leaves out for file: URLs.
TEST(UrlParse, FileUrls) {
  struct Case {
    const char* input;
    const char* base;  // nullptr for none
    const char* href;
  };
  const Case table[] = {
      {"file:///C|/a/b", nullptr, "file:///C:/a/b"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file:/C|/", nullptr, "file:///C:/"},
      {"file://LOCALHOST/foo", nullptr, "file:///foo"},
      {"file://localhost", nullptr, "file:///"},
      {"file://test", nullptr, "file://test/"},
      {"file://example.net/C:/", nullptr, "file://example.net/C:/"},
      {"file://[1::8]/C:/", nullptr, "file://[1::8]/C:/"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file://localhost//a//../..//foo", nullptr, "file://///foo"},
      {"file:\\\\//", nullptr, "file:////"},
      {"file:..", "http://www.example.com/test", "file:///"},
      {"file:a", "http://www.example.com/test", "file:///a"},
      {"test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
      {"file:test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
      {"file:c:\\foo\\bar.html", "file:///tmp/mock/path", "file:///c:/foo/bar.html"},
      {"  File:c|////foo\\bar.html", "file:///tmp/mock/path", "file:///c:////foo/bar.html"},
      {"C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"/C|\\foo\\bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"//C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"\\\\server\\file", "file:///tmp/mock/path", "file://server/file"},
      {"///", "file:///tmp/mock/path", "file:///"},
      {"/", "file:///C:/a/b", "file:///C:/"},
      {"..", "file:///C:/", "file:///C:/"},
      {"//d:/..", "file:///C:/a/b", "file:///d:/"},
      {"/c:/foo/bar", "file://host/path", "file://host/c:/foo/bar"},
      {"C|#", "file://host/dir/file", "file://host/C:#"},
      {"file:?q=v", "file:///test?test#test", "file:///test?q=v"},
      {"file:#frag", "file:///test?test#test", "file:///test?test#frag"},
  };
  for (const Case& test : table) {
    std::optional<url::Url> base;
    if (test.base) base = *url::parse(test.base);
    const auto result = url::parse(test.input, base ? &*base : nullptr);
    ASSERT_TRUE(result.ok()) << test.input << ": " << result.error();
    EXPECT_EQ(result->href(), test.href)
        << test.input << " against " << (test.base ? test.base : "none");
    EXPECT_EQ(result->origin(), "null");
  }
  EXPECT_FALSE(url::parse("file://exa%23mple/").ok());
}

// An ASCII host is not run through UTS #46, so Punycode labels that do not decode are kept; it is
// still percent-decoded once, lower-cased once and refused for a forbidden code point, and what
// ends in a number must be an IPv4 address. Origins are built from that one serialization.
TEST(UrlParse, AsciiHostsPassThroughOnce) {
  struct Case {
    const char* input;
    const char* origin;  // nullptr when parsing fails
    const char* error = "";
  };
  const Case table[] = {
      {"https://XN--A.App.Example/", "https://xn--a.app.example"},
      {"https://xn--1ug.example:8443/", "https://xn--1ug.example:8443"},
      {"https://%58N--zca.example/", "https://xn--zca.example"},
      {"https://xn--a%2541.example/", nullptr, "invalid URL: forbidden code point in host"},
      {"https://xn--a%2F.example/", nullptr, "invalid URL: forbidden code point in host"},
      {"https://xn--a%00.example/", nullptr, "invalid URL: forbidden code point in host"},
      {"https://xn--a.1/", nullptr, "invalid URL: invalid IPv4 address"},
      {"https://xn--a.0x7f/", nullptr, "invalid URL: invalid IPv4 address"},
  };
  for (const Case& test : table) {
    const auto result = url::parse(test.input);
    if (!test.origin) {
      EXPECT_EQ(result ? "parsed as " + result->href() : result.error(), test.error) << test.input;
    } else {
      ASSERT_TRUE(result.ok()) << test.input << ": " << result.error();
      EXPECT_EQ(result->origin(), test.origin);
    }
  }
}

// The canonicalizer that URL patterns use agrees with the parser on the path encode set and on
// an opaque path's last space.
TEST(UrlParse, CanonicalPathsMatchTheParser) {
  struct Case {
    const char* prefix;  // makes a URL of the path
    const char* path;
    bool special;
  };
  const Case table[] = {
      {"https://h", "/a^b", true}, {"https://h", "/^/%5E", true}, {"https://h", "/ ^`{}", true},
      {"x:", "opaque  ?q", false}, {"x:", "a b#c", false},        {"x:", "a\x01 b", false},
  };
  for (const Case& test : table) {
    const auto parsed = url::parse(std::string(test.prefix) + test.path);
    ASSERT_TRUE(parsed.ok()) << test.path;
    const auto canonical =
        url::canonicalize_component(url::Component::kPathname, test.path, test.special);
    EXPECT_EQ(canonical ? *canonical : canonical.error(), parsed->pathname()) << test.path;
  }
}

TEST(UrlParse, RecordKeepsAbsentApartFromEmpty) {
  const auto empty_query = url::parse("https://app.example.com:443/?#");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");
  EXPECT_EQ(empty_query->search(), "");
  EXPECT_EQ(empty_query->port_number(), std::nullopt);  // the default port is dropped
  EXPECT_EQ(empty_query->href(), "https://app.example.com/?#");

  const auto bare = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->has_host());
  EXPECT_TRUE(bare->has_opaque_path());
  EXPECT_FALSE(bare->is_special());
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->origin(), "null");
}

}  // namespace
