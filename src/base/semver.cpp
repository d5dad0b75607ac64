#include "base/semver.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kestrin {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-';
         });
}

Result<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text)) return make_error("invalid version: expected a number");
  if (text.size() > 1 && text[0] == '0') return make_error("invalid version: leading zero");
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return make_error("invalid version: number too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return make_error("invalid version: bad build metadata");
    }
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return make_error("invalid version: bad pre-release");
      if (is_digits(id) && id.size() > 1 && id[0] == '0') {
        return make_error("invalid version: leading zero");
      }
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return make_error("invalid version: expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(core[i]);
    if (!number) return std::move(number).take_error();
    *fields[i] = *number;
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    text += (i == 0 ? "-" : ".") + pre_release[i];
  }
  if (!build.empty()) text += "+" + build;
  return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  if (pre_release.empty() || other.pre_release.empty()) {
    // A release is newer than any of its pre-releases.
    return other.pre_release.size() == pre_release.size() ? std::strong_ordering::equal
           : pre_release.empty()                           ? std::strong_ordering::greater
                                                           : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    const bool a_numeric = is_digits(a), b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
      // No leading zeros, so the longer number is the larger.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
    } else if (a_numeric != b_numeric) {
      return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a.compare(b) <=> 0; c != 0) return c;
  }
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace kestrin
