#include "base/url.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace kestrin::url {
namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ---- Percent-encoding ----------------------------------------------------------------------

// Each set contains the one before it, except that the fragment set branches off C0 control.
enum EncodeSet {
  kC0Control,
  kFragmentSet,
  kQuerySet,
  kSpecialQuerySet,
  kPathSet,
  kUserinfoSet,
  kSetCount
};

constexpr auto kEncodeTable = [] {
  std::array<std::array<bool, 256>, kSetCount> table{};
  const auto in = [](int c, std::string_view chars) { return chars.find(char(c)) != chars.npos; };
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool query = c0 || in(c, " \"#<>");
    const bool path = query || in(c, "?^`{}");
    table[kC0Control][c] = c0;
    table[kFragmentSet][c] = c0 || in(c, " \"<>`");
    table[kQuerySet][c] = query;
    table[kSpecialQuerySet][c] = query || c == '\'';
    table[kPathSet][c] = path;
    table[kUserinfoSet][c] = path || in(c, "/:;=@[\\]|");
  }
  return table;
}();

// Input is valid UTF-8 and every byte of a non-ASCII code point is in every set, so encoding
// byte by byte gives the UTF-8 percent-encoding of each code point.
void percent_encode(std::string& out, char byte, EncodeSet set) {
  const auto b = static_cast<unsigned char>(byte);
  if (!kEncodeTable[set][b]) {
    out += byte;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Appends runs that need no encoding whole: most text has nothing to encode.
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!kEncodeTable[set][static_cast<unsigned char>(text[i])]) continue;
    out.append(text, run, i - run);
    percent_encode(out, text[i], set);
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

// Opaque path text up to a '?' or '#' or the end. A space just before the query or fragment is
// written %20: parsed again without them, the text would lose a trailing space.
void append_opaque_path(std::string& out, std::string_view text, bool query_or_fragment_follows) {
  const bool space_before_them = query_or_fragment_follows && !text.empty() && text.back() == ' ';
  if (space_before_them) text.remove_suffix(1);
  percent_encode(out, text, kC0Control);
  if (space_before_them) out += "%20";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- Hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// One part of a dotted IPv4 address: decimal, "0x" hex or "0" octal. Values past 2^32 saturate
// there, which is already too large for any part.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const bool valid = radix == 16   ? is_ascii_hex_digit(c)
                       : radix == 10 ? is_ascii_digit(c)
                                     : (c >= '0' && c <= '7');
    if (!valid) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 32);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == domain.npos ? domain : domain.substr(dot + 1);
  // Every IPv4 number starts with a digit, "0x" ones included.
  if (last.empty() || !is_ascii_digit(last[0])) return false;
  if (last.find_first_not_of("0123456789") == last.npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!text.empty() && text.back() == '.' && text.size() > 1) text.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const auto number = parse_ipv4_number(text.substr(start, dot - start));
    if (!number || count == numbers.size()) return std::nullopt;
    numbers[count++] = *number;
    if (dot == text.npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    pointer = 2;
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      pointer -= length;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        std::optional<unsigned> part;
        while (is_ascii_digit(at(pointer))) {
          const unsigned digit = at(pointer) - '0';
          if (part == 0u) return std::nullopt;  // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address[piece], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t compress = 8, best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run ? run : 1;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Error host_error(std::string_view what) { return make_error("invalid URL: " + std::string(what)); }

// The URL Standard's IDNA: UTS #46 nontransitional processing with CheckBidi and CheckJoiners,
// without the STD3 ASCII rules. One instance serves every thread; ICU allows that.
const UIDNA* uts46(UErrorCode& status) {
  static UErrorCode open_status = U_ZERO_ERROR;
  static const UIDNA* const idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &open_status);
  status = open_status;
  return idna;
}

// What the URL Standard turns off: CheckHyphens and VerifyDnsLength. ICU reports these, as it
// does empty labels, which the same length rule is about.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::string idna_error_text(std::uint32_t errors) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed code point"},
      {UIDNA_ERROR_PUNYCODE, "invalid Punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label has a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid Punycode label"},
      {UIDNA_ERROR_BIDI, "breaks the bidi rule"},
      {UIDNA_ERROR_CONTEXTJ, "misplaced joiner"},
  };
  for (const auto& [bit, name] : kNames) {
    if (errors & bit) return name;
  }
  return "error " + std::to_string(errors);
}

// Every code point of Unicode 15.0 whose entry in the current UTS #46 table (16.0's, the same in
// 17.0) differs from the 15.0 table ICU 72 has, found by comparing the two for each code point:
// each range maps onto the code points from `to` on, or to nothing when `to` is 0. Done before
// ICU's own mapping, that gives the current results. Left out: U+1806, valid now, which ICU
// still refuses, and the code points added after 15.0, which it does not know.
struct NewerMapping {
  UChar32 first;
  UChar32 last;
  UChar32 to;
};
constexpr NewerMapping kNewerMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},    {0x10A0, 0x10C5, 0x2D00},   {0x115F, 0x1160, 0},
    {0x17B4, 0x17B5, 0},         {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},         {0x206A, 0x206F, 0},        {0x2132, 0x2132, 0x214E},
    {0x2183, 0x2183, 0x2184},    {0x3164, 0x3164, 0},        {0xFFA0, 0xFFA0, 0},
    {0x1D173, 0x1D17A, 0},       {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE}, {0x2F9BF, 0x2F9BF, 0x45D7},
};

const NewerMapping* newer_mapping(UChar32 c) {
  if (c < kNewerMappings[0].first) return nullptr;
  for (const NewerMapping& mapping : kNewerMappings) {
    if (c >= mapping.first && c <= mapping.last) return &mapping;
  }
  return nullptr;
}

// The domain itself when no newer mapping applies, else its mapped text in `storage`. The input
// is valid UTF-8 and no longer than INT32_MAX; no mapping makes it longer.
std::string_view with_newer_mappings(std::string_view domain, std::string& storage) {
  bool mapped = false;
  const auto length = static_cast<std::int32_t>(domain.size());
  for (std::int32_t next = 0; next < length;) {
    const auto start = static_cast<std::size_t>(next);
    UChar32 c = 0;
    U8_NEXT(domain.data(), next, length, c);
    const NewerMapping* mapping = newer_mapping(c);
    if (!mapping && !mapped) continue;
    if (!mapped) {
      storage.assign(domain.substr(0, start));
      mapped = true;
    }
    if (!mapping) {
      storage.append(domain.substr(start, static_cast<std::size_t>(next) - start));
    } else if (mapping->to != 0) {
      char bytes[U8_MAX_LENGTH];
      std::int32_t size = 0;
      U8_APPEND_UNSAFE(bytes, size, mapping->to + (c - mapping->first));
      storage.append(bytes, static_cast<std::size_t>(size));
    }
  }
  return mapped ? std::string_view(storage) : domain;
}

// UTS #46 ToASCII of a whole name: the bidi rule looks at every label once one is right to left.
Result<std::string> to_ascii_uts46(std::string_view input) {
  UErrorCode status = U_ZERO_ERROR;
  const UIDNA* idna = uts46(status);
  if (U_FAILURE(status)) {
    return make_error(
        os_error_text("uidna_openUTS46", static_cast<std::uint32_t>(status), u_errorName(status)));
  }
  if (input.size() > std::size_t{INT32_MAX} / 4) return host_error("host too long");
  std::string mapped;
  const std::string_view domain = with_newer_mappings(input, mapped);
  const auto length = static_cast<std::int32_t>(domain.size());
  // Room for most names' "xn--" labels; ICU says how much a longer one needs.
  std::string out(domain.size() * 2 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t written =
      uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                             static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                     static_cast<std::int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) {
    return make_error(os_error_text("uidna_nameToASCII_UTF8", static_cast<std::uint32_t>(status),
                                    u_errorName(status)));
  }
  const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
  if (errors != 0) {
    return host_error("invalid international domain name (" + idna_error_text(errors) + ")");
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A domain for the host parser. One that is all ASCII is only lower-cased, bogus "xn--" labels
// included, as the URL Standard has it now; the rest goes through UTS #46 ToASCII. Either way
// the result must be a name of at least one code point, none of them forbidden.
Result<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (ascii) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    auto converted = to_ascii_uts46(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  if (result.empty()) return host_error("empty host");
  for (char c : result) {
    if (is_forbidden_domain_code_point(c)) return host_error("forbidden code point in host");
  }
  return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return host_error("forbidden code point in host");
  }
  std::string out;
  percent_encode(out, input, kC0Control);
  return out;
}

// The serialized host, or an error.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return host_error("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return host_error("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string decoded;
  if (input.find('%') != input.npos) {
    decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) {
      std::string lossy;
      append_utf8_lossy(lossy, decoded);
      decoded = std::move(lossy);
    }
    input = decoded;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return host_error("invalid IPv4 address");
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- Paths ---------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The first segment of a serialized path ("/C:/x" gives "C:"); empty when there is none.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  return path.substr(1, path.find('/', 1) - 1);
}

const std::string kEmpty;

}  // namespace

// ---- The parser ----------------------------------------------------------------------------

// The URL Standard's basic URL parser: a state machine over the input's bytes. The input is
// valid UTF-8 and every code point the machine looks at is ASCII, so walking bytes is the same
// as walking code points.
class Parser {
 public:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // state_override is used only to canonicalize a path on its own (kPathStart).
  Parser(std::string_view input, const Url* base, State start, bool state_override)
      : input_(input), base_(base), state_(start), override_(state_override) {}

  Result<void> run(Url& url);

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < std::ptrdiff_t(input_.size()) ? static_cast<unsigned char>(input_[i])
                                                       : kEof;
  }
  std::string_view remaining() const {
    return pointer_ + 1 < std::ptrdiff_t(input_.size()) ? input_.substr(pointer_ + 1)
                                                        : std::string_view();
  }
  std::string_view rest_from_pointer() const {
    return pointer_ < std::ptrdiff_t(input_.size()) ? input_.substr(pointer_) : std::string_view();
  }
  // The input from the pointer up to (not including) the first byte `stop` accepts. The pointer
  // is left just before that byte, so the machine goes on with it.
  template <class Stop>
  std::string_view take_run(Stop stop) {
    std::size_t end = std::size_t(pointer_);
    while (end < input_.size() && !stop(input_[end])) ++end;
    const std::string_view run = input_.substr(std::size_t(pointer_), end - std::size_t(pointer_));
    pointer_ = std::ptrdiff_t(end) - 1;
    return run;
  }
  void set_scheme(std::string scheme) {
    url_->special_ = is_special_scheme(scheme);
    url_->scheme_ = std::move(scheme);
  }
  void shorten_path();
  void copy_authority_from_base() {
    url_->username_ = base_->username_;
    url_->password_ = base_->password_;
    url_->host_ = base_->host_;
    url_->port_ = base_->port_;
  }

  std::string_view input_;
  const Url* base_;
  State state_;
  bool override_;
  Url* url_ = nullptr;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

void Parser::shorten_path() {
  std::string& path = url_->path_;
  if (path.size() == 3 && url_->scheme_ == "file" &&
      is_normalized_windows_drive_letter(first_segment(path))) {
    return;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != path.npos) path.erase(slash);
}

Result<void> Parser::run(Url& url) {
  url_ = &url;
  const auto n = std::ptrdiff_t(input_.size());
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(char(c));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --pointer_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(char(c));
        } else if (c == ':') {
          set_scheme(buffer_);
          buffer_.clear();
          if (url.scheme_ == "file") {
            state_ = State::kFile;
          } else if (url.special_ && base_ && base_->scheme_ == url.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (url.special_) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            state_ = State::kPathOrAuthority;
            ++pointer_;
          } else {
            url.opaque_path_ = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer_.clear();
          state_ = State::kNoScheme;
          pointer_ = -1;
        }
        break;

      case State::kNoScheme:
        if (!base_) return make_error("invalid URL: missing scheme");
        if (base_->opaque_path_ && c != '#') {
          return make_error("invalid URL: relative URL against a base with an opaque path");
        }
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url.path_ = base_->path_;
          url.opaque_path_ = true;
          url.query_ = base_->query_;
          url.fragment_.emplace();
          state_ = State::kFragment;
        } else {
          state_ = base_->scheme_ == "file" ? State::kFile : State::kRelative;
          --pointer_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme_);
        if (c == '/' || (url.special_ && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url.path_ = base_->path_;
          url.query_ = base_->query_;
          if (c == '?') {
            url.query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state_ = State::kPath;
            --pointer_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().substr(0, 1) == "/") {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url.password_ : url.username_, ch, kUserinfoSet);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return host_error("missing host");
          pointer_ -= std::ptrdiff_t(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += take_run([&](char ch) {
            return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (url.special_ && ch == '\\');
          });
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return host_error("missing host");
          auto host = parse_host(buffer_, !url.special_);
          if (!host) return std::move(host).take_error();
          url.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          --pointer_;
          if (url.special_ && buffer_.empty()) return host_error("missing host");
          auto host = parse_host(buffer_, !url.special_);
          if (!host) return std::move(host).take_error();
          url.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += char(c);
          ++pointer_;
          buffer_ += take_run([&](char ch) {
            return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' || ch == ']' ||
                   (url.special_ && ch == '\\');
          });
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_ += char(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer_) {
              port = port * 10 + (digit - '0');
              if (port > 65535) return make_error("invalid URL: port out of range");
            }
            url.port_ = port == default_port(url.scheme_) ? std::nullopt
                                                          : std::optional<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return make_error("invalid URL: invalid port");
        }
        break;

      case State::kFile:
        set_scheme("file");
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url.host_ = base_->host_;
          url.path_ = base_->path_;
          url.query_ = base_->query_;
          if (c == '?') {
            url.query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url.host_ = base_->host_;
            const std::string_view base_drive = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                is_normalized_windows_drive_letter(base_drive)) {
              url.path_ += '/';
              url.path_ += base_drive;
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C|/": the drive letter stays in the buffer for the path state.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url.host_.emplace();
            state_ = State::kPathStart;
          } else {
            auto host = parse_host(buffer_, !url.special_);
            if (!host) return std::move(host).take_error();
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += char(c);
        }
        break;

      case State::kPathStart:
        if (url.special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url.query_.emplace();
          state_ = State::kQuery;
        } else if (!override_ && c == '#') {
          url.fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        } else if (override_ && !url.host_) {
          url.path_ += '/';
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.special_ && c == '\\');
        if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url.path_ += '/';
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url.path_ += '/';
          } else {
            if (url.path_.empty() && url.scheme_ == "file" && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url.path_ += '/';
            url.path_ += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            url.query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state_ = State::kFragment;
          }
        } else {
          percent_encode(buffer_, take_run([&](char ch) {
                           return ch == '/' || (url.special_ && ch == '\\') ||
                                  (!override_ && (ch == '?' || ch == '#'));
                         }),
                         kPathSet);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url.fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          const auto text = take_run([](char ch) { return ch == '?' || ch == '#'; });
          append_opaque_path(url.path_, text, pointer_ + 1 < n);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          percent_encode(*url.query_, take_run([](char ch) { return ch == '#'; }),
                         url.special_ ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::kFragment:
        if (c != kEof)
          percent_encode(*url.fragment_, take_run([](char) { return false; }), kFragmentSet);
        break;
    }
    if (pointer_ >= n) break;
  }
  return {};
}

// ---- Public functions ----------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  bool has_tab_or_newline = false;
  bool ascii = true;
  for (char c : input) {
    has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  const bool valid = ascii || is_valid_utf8(input);
  std::string cleaned;
  if (has_tab_or_newline || !valid) {
    std::string without_tabs;
    for (char c : input) {
      if (!is_tab_or_newline(c)) without_tabs += c;
    }
    if (valid) {
      cleaned = std::move(without_tabs);
    } else {
      append_utf8_lossy(cleaned, without_tabs);
    }
    input = cleaned;
  }
  Result<Url> url = Url();  // parsed in place, not moved into the result afterwards
  Parser parser(input, base, Parser::State::kSchemeStart, false);
  auto done = parser.run(*url);
  if (!done) return std::move(done).take_error();
  return url;
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without it "//x" would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::host() const {
  if (!host_) return {};
  return port_ ? *host_ + ':' + std::to_string(*port_) : *host_;
}

const std::string& Url::hostname() const { return host_ ? *host_ : kEmpty; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : ""; }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL in its path, when that is a web URL.
    const auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

Result<std::string> canonicalize_component(Component component, std::string_view text, bool special,
                                           std::string_view scheme) {
  // The parser drops tabs and newlines everywhere; the userinfo setters keep them.
  std::string stripped;
  if (component != Component::kUsername && component != Component::kPassword) {
    for (char c : text) {
      if (!is_tab_or_newline(c)) stripped += c;
    }
    text = stripped;
  }
  std::string out;
  if (text.empty()) return out;
  switch (component) {
    case Component::kProtocol:
      if (!is_ascii_alpha(text[0])) return make_error("invalid URL scheme");
      for (char c : text) {
        if (!is_ascii_alphanumeric(c) && c != '+' && c != '-' && c != '.') {
          return make_error("invalid URL scheme");
        }
        out += ascii_lower(c);
      }
      return out;
    case Component::kUsername:
    case Component::kPassword:
      percent_encode(out, text, kUserinfoSet);
      return out;
    case Component::kHostname:
      return parse_host(text, !special);
    case Component::kPort: {
      std::uint32_t port = 0;
      for (char c : text) {
        if (!is_ascii_digit(c)) return make_error("invalid port");
        port = port * 10 + (c - '0');
        if (port > 65535) return make_error("port out of range");
      }
      if (port == default_port(scheme)) return out;
      return std::to_string(port);
    }
    case Component::kPathname: {
      if (!special) {
        // An opaque path ends where a query or fragment would start.
        const std::size_t end = text.find_first_of("?#");
        append_opaque_path(out, text.substr(0, end), end != text.npos);
        return out;
      }
      Url dummy;
      Parser parser(text, nullptr, Parser::State::kPathStart, true);
      auto done = parser.run(dummy);
      if (!done) return std::move(done).take_error();
      return dummy.pathname();
    }
    case Component::kSearch:
      percent_encode(out, text, special ? kSpecialQuerySet : kQuerySet);
      return out;
    case Component::kHash:
      percent_encode(out, text, kFragmentSet);
      return out;
  }
  return out;
}

}  // namespace kestrin::url
