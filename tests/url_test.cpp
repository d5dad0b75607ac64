// The URL parser against the web-platform-tests conformance file, plus a few cases it lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// Whole-file figure reached by this parser; a change that loses a case fails the test.
constexpr int kMinimumPassed = 601;
constexpr int kMinimumToAsciiPassed = 45;
// The rest of IdnaTestV2.json: 33 inputs hold a '?', which ends the host of https://INPUT/x
// before the label the case is about, and 4 expect U+04C0 refused, as Unicode 15.0's table had it.
constexpr int kMinimumIdnaTestPassed = 1994;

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

// The file has lone UTF-16 surrogates, which a browser turns into U+FFFD before parsing and a
// JSON reader refuses; make that replacement in the text.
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

std::vector<json> load_cases() {
  const std::string text = read_test_data("urltestdata.json");
  std::vector<json> cases;
  for (const json& item : json::parse(replace_lone_surrogates(text))) {
    if (item.is_object()) cases.push_back(item);  // strings are comments
  }
  return cases;
}

const std::vector<json>& cases() {
  static const std::vector<json> all = load_cases();
  return all;
}

// Why the case fails, or "" when it passes.
std::string check(const json& test) {
  std::optional<url::Url> base;
  bool expect_failure = test.value("failure", false);
  if (!test["base"].is_null()) {
    auto parsed_base = url::parse(test["base"].get<std::string>());
    if (parsed_base) {
      base = *parsed_base;
    } else {
      expect_failure = true;  // the file's rule: a base that fails makes the case fail
    }
  }
  const auto result = url::parse(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (expect_failure) return result ? "parsed as " + result->href() + ", expected failure" : "";
  if (!result) return "failed (" + result.error() + ")";
  const std::pair<const char*, std::string> fields[] = {
      {"href", result->href()},         {"protocol", result->protocol()},
      {"username", result->username()}, {"password", result->password()},
      {"host", result->host()},         {"hostname", result->hostname()},
      {"port", result->port()},         {"pathname", result->pathname()},
      {"search", result->search()},     {"hash", result->hash()},
      {"origin", result->origin()},
  };
  for (const auto& [name, actual] : fields) {
    if (!test.contains(name)) continue;
    const auto expected = test[name].get<std::string>();
    if (actual != expected) return std::string(name) + " is " + actual + ", expected " + expected;
  }
  return "";
}

// The scheme a case is about: the expected protocol, else the input's scheme, else the base's.
std::string scheme_of(const json& test) {
  if (test.contains("protocol")) {
    const auto protocol = test["protocol"].get<std::string>();
    return protocol.substr(0, protocol.size() - 1);
  }
  for (const std::string& text : {test["input"].get<std::string>(),
                                  test["base"].is_null() ? "" : test["base"].get<std::string>()}) {
    const auto start = text.find_first_not_of(" \t\n\r\f");
    const auto colon = text.find(':');
    if (start == text.npos || colon == text.npos || colon <= start) continue;
    std::string scheme;
    for (char c : text.substr(start, colon - start)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        scheme.clear();
        break;
      }
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]))) return scheme;
  }
  return "";
}

// A rough grouping of failures for the report: international hosts, then by scheme.
std::string kind_of(const json& test) {
  const auto input = test["input"].get<std::string>();
  const auto authority_start = input.find("//");
  if (authority_start != input.npos) {
    const auto authority =
        input.substr(authority_start + 2,
                     input.find_first_of("/?#\\", authority_start + 2) - authority_start - 2);
    std::string lower;
    for (char c : authority) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool non_ascii = std::any_of(authority.begin(), authority.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80;
    });
    if (non_ascii || lower.find("xn--") != lower.npos || lower.find('%') != lower.npos) {
      return "IDNA";
    }
  }
  const std::string scheme = scheme_of(test);
  if (scheme == "file") return "file";
  return url::is_special_scheme(scheme) ? "special" : "non-special";
}

std::string describe(const json& test) {
  return "input " + test["input"].dump() + " base " + test["base"].dump();
}

// http, https and every non-special scheme (a case with no scheme to tell counts here too).
TEST(UrlConformance, EveryWebAndNonSpecialCasePasses) {
  int checked = 0, passed = 0;
  for (const json& test : cases()) {
    const std::string scheme = scheme_of(test);
    if (scheme != "http" && scheme != "https" && url::is_special_scheme(scheme)) continue;
    ++checked;
    const std::string failure = check(test);
    EXPECT_EQ(failure, "") << describe(test);
    if (failure.empty()) ++passed;
  }
  std::cout << "URL conformance, http, https and non-special: " << passed << "/" << checked
            << " passed\n";
  EXPECT_GT(checked, 300);
}

TEST(UrlConformance, WholeFilePassRateHolds) {
  int passed = 0;
  std::map<std::string, std::vector<std::string>> failures_by_kind;
  for (const json& test : cases()) {
    const std::string failure = check(test);
    if (failure.empty()) {
      ++passed;
    } else {
      failures_by_kind[kind_of(test)].push_back(describe(test) + ": " + failure);
    }
  }
  std::cout << "URL conformance: " << passed << "/" << cases().size() << " passed\n";
  for (const auto& [kind, failures] : failures_by_kind) {
    std::cout << "  " << kind << ": " << failures.size() << "\n";
    for (const auto& failure : failures) std::cout << "    " << failure << "\n";
  }
  EXPECT_GE(passed, kMinimumPassed);
}

// A host conformance file: each input as https://INPUT/x must give https://OUTPUT/x, or fail
// where the output is null. Empty inputs are skipped: they make no host. Prints the figure and
// every failure, and returns how many passed.
int run_host_cases(const char* file) {
  int total = 0, passed = 0;
  std::vector<std::string> failures;
  for (const json& test : json::parse(replace_lone_surrogates(read_test_data(file)))) {
    if (!test.is_object() || test["input"] == "") continue;  // strings are comments
    ++total;
    const auto input = test["input"].get<std::string>();
    const auto result = url::parse("https://" + input + "/x");
    std::string failure;
    if (test["output"].is_null()) {
      if (result) failure = "gave " + result->hostname() + ", expected failure";
    } else if (!result) {
      failure = "failed (" + result.error() + ")";
    } else {
      const auto output = test["output"].get<std::string>();
      if (result->href() != "https://" + output + "/x" || result->hostname() != output) {
        failure = "gave " + result->href() + ", expected " + output;
      }
    }
    if (failure.empty()) {
      ++passed;
    } else {
      failures.push_back(json(input).dump() + ": " + failure);
    }
  }
  std::cout << file << ": " << passed << "/" << total << " passed\n";
  for (const auto& failure : failures) std::cout << "    " << failure << "\n";
  EXPECT_GT(total, 0) << file;
  return passed;
}

TEST(UrlConformance, ToAsciiPassRateHolds) {
  EXPECT_GE(run_host_cases("toascii.json"), kMinimumToAsciiPassed);
}

TEST(UrlConformance, IdnaTestPassRateHolds) {
  EXPECT_GE(run_host_cases("IdnaTestV2.json"), kMinimumIdnaTestPassed);
}

// International hosts the data files above do not hold: hyphen and length rules are off,
// code points of newer Unicode tables are allowed, and the bidi rule holds for every label of a
// name with a right-to-left one.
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

// The conformance file has no file: cases, so the file states and Windows drive letters are
// checked here, against the URL Standard's results.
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
