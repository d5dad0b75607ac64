/*
 * Turns URL pattern text into compiled components and tests parsed URLs against them. A
 * constructor string is tokenized leniently and cut by a state machine into raw text per
 * component; each piece is then tokenized again, strictly, and compiled into canonical literals
 * with a wildcard between neighbours. The protocol is compiled first, because whether it can match
 * a special scheme decides how hostname and pathname text is canonicalized. Named groups, regexp
 * groups, braces and modifiers are recognized so that they can be refused with a clear message. A
 * URL matches when all its components match, and failures come back as Result errors.
 */
#include "base/url_pattern.h"

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/utf8.h"

namespace kestrin::url {
namespace {

// ---- Tokens --------------------------------------------------------------------------------

enum class TokenType {
  kOpen,
  kClose,
  kRegexp,
  kName,
  kChar,
  kEscapedChar,
  kOtherModifier,
  kAsterisk,
  kEnd,
  kInvalidChar
};

// The value views the tokenized text, which must outlive the token. For an escaped char the index
// is that of the backslash while the value is the code point after it, so text cut at a token's
// index keeps its escapes whole.
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the pattern text
  std::string_view value;
};

// Reads the length from the lead byte alone, so the text must be valid UTF-8 and "at" must lie
// inside it; the public entry points check the encoding before anything is tokenized. The clamp
// keeps the result within the text.
std::size_t code_point_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// JavaScript identifier code points. Non-ASCII code points all count: the access rules are
// ASCII, and a name is refused as unsupported either way.
bool is_name_code_point(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c >= 0x80) {
    return true;
  }
  return !first && c >= '0' && c <= '9';
}

// The standard's tokenizer. Under the lenient policy a malformed piece becomes an invalid-char
// token; under the strict one it is an error saying what is wrong.
Result<std::vector<Token>> tokenize(std::string_view input, bool strict) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Uses i as the new token's index before moving it to next, so callers pass the end of the token
  // and must not advance i themselves.
  const auto add = [&](TokenType type, std::size_t next, std::size_t value_start,
                       std::size_t value_length) {
    tokens.push_back(Token{type, i, input.substr(value_start, value_length)});
    i = next;
  };
  // A malformed token: under the lenient policy, one invalid-char token of [i, next).
  const auto malformed = [&](std::size_t next) -> bool {
    // False tells the caller to return its own error message; true means the token was added and i
    // has moved, so scanning goes on.
    if (strict) return false;
    add(TokenType::kInvalidChar, next, i, next - i);
    return true;
  };
  while (i < input.size()) {
    const char c = input[i];
    const std::size_t next = i + code_point_length(input, i);
    switch (c) {
      case '*':
        add(TokenType::kAsterisk, next, i, 1);
        continue;
      case '+':
      case '?':
        add(TokenType::kOtherModifier, next, i, 1);
        continue;
      case '{':
        add(TokenType::kOpen, next, i, 1);
        continue;
      case '}':
        add(TokenType::kClose, next, i, 1);
        continue;
      case '\\': {
        // A backslash needs a code point to escape. As the last byte it has none, and reading the
        // escaped length there would go past the end.
        if (next == input.size()) {
          if (!malformed(next)) return make_error("'\\' at the end");
          continue;
        }
        const std::size_t escaped_end = next + code_point_length(input, next);
        add(TokenType::kEscapedChar, escaped_end, next, escaped_end - next);
        continue;
      }
      case ':': {
        // The name runs as far as identifier code points go, and the first may not be a digit.
        // ":id" is one name token, whereas ":8443" has no name, so under the lenient policy the
        // ':' becomes an invalid-char token and the digits follow as chars. The constructor string
        // parser relies on that to see port separators.
        std::size_t end = next;
        while (end < input.size() &&
               is_name_code_point(static_cast<unsigned char>(input[end]), end == next)) {
          end += code_point_length(input, end);
        }
        if (end == next) {
          if (!malformed(next)) return make_error("':' without a name");
          continue;
        }
        add(TokenType::kName, end, next, end - next);
        continue;
      }
      case '(': {
        // Finds the ')' that balances the opening one. A group is malformed if it is empty,
        // unclosed, starts with '?', holds a non-ASCII byte, or has an inner '(' not followed by
        // '?'. So "(a(?:b)c)" gives the value "a(?:b)c", while "(a(b))" is malformed.
        int depth = 1;
        std::size_t position = next;
        bool error = false;
        while (position < input.size()) {
          const auto p = static_cast<unsigned char>(input[position]);
          if (p >= 0x80 || (position == next && p == '?')) {
            error = true;
            break;
          }
          if (p == '\\') {
            if (position + 1 == input.size() ||
                static_cast<unsigned char>(input[position + 1]) >= 0x80) {
              error = true;
              break;
            }
            // Skips the escaped character too, so that "\)" does not close the group and "\(" does
            // not open one.
            position += 2;
            continue;
          }
          if (p == ')') {
            if (--depth == 0) {
              ++position;
              break;
            }
          } else if (p == '(') {
            ++depth;
            if (position + 1 == input.size() || input[position + 1] != '?') {
              error = true;
              break;
            }
          }
          ++position;
        }
        if (error || depth != 0 || position - next - 1 == 0) {
          // Leniently, the invalid token covers just the '(', and the text after it is scanned
          // again as ordinary pattern text.
          if (!malformed(next)) return make_error("malformed regexp group");
          continue;
        }
        add(TokenType::kRegexp, position, next, position - next - 1);
        continue;
      }
      default:
        add(TokenType::kChar, next, i, next - i);
        continue;
    }
  }
  // The closing token has an empty value and the index input.size(). It makes the list non-empty
  // and lets callers look one token ahead of any other token without a bounds check.
  add(TokenType::kEnd, i, i, 0);
  return tokens;
}

// ---- Components ----------------------------------------------------------------------------

bool is_ipv6_pattern(std::string_view hostname) {
  // Looks at the raw pattern text, so it also accepts a bracket behind a '{' or a backslash.
  return hostname.size() >= 2 &&
         (hostname[0] == '[' ||
          ((hostname[0] == '{' || hostname[0] == '\\') && hostname[1] == '['));
}

// Checks characters and lower-cases, without parsing an address, because a wildcard can split one:
// "[2001:*]" arrives here as "[2001:" and "]", neither valid alone. The text is otherwise kept as
// written, zero runs included.
Result<std::string> canonicalize_ipv6_hostname(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') {
      return make_error("not an IPv6 address");
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// Escapes the characters the tokenizer treats as syntax, so that a literal star in the compiled
// pattern text stays distinct from a wildcard: the literal "a*b" is written "a\*b".
std::string escape_pattern_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

using Encoder = std::function<Result<std::string>(std::string_view)>;

// Used in error messages and indexed by Component, so the order must follow that enum.
constexpr std::string_view kComponentNames[] = {"protocol", "username", "password", "hostname",
                                                "port",     "pathname", "search",   "hash"};

// Parses one component's pattern string into literals and wildcards. prefix is the code point
// that, right before "*", the standard keeps apart as the wildcard's prefix ("/" in pathnames);
// it is canonicalized on its own, like every run of literal text.
Result<UrlPattern::CompiledComponent> compile(std::string_view name, std::string_view input,
                                              const Encoder& encode, char prefix) {
  // For text that is malformed or that the encoder rejects; the other helper below is for
  // well-formed syntax that is refused here.
  const auto invalid = [&](std::string_view what) {
    return make_error("invalid URL pattern: " + std::string(name) + " \"" + std::string(input) +
                      "\": " + std::string(what));
  };
  const auto unsupported = [&](std::string_view what) {
    return make_error("unsupported URL pattern syntax: " + std::string(what) + " in " +
                      std::string(name) + " \"" + std::string(input) + "\"");
  };
  auto tokens = tokenize(input, true);
  if (!tokens) return invalid(tokens.error());
  UrlPattern::CompiledComponent compiled;
  // There is one more literal than there are wildcards, and literals may be empty: "*" gives two
  // empty ones. Starting with one entry keeps back() valid for flush and front() valid for
  // matches().
  compiled.literals.emplace_back();
  std::string pending;
  // Appends canonical text to the current literal and to the pattern string together, so the two
  // stay in step. Empty text is skipped, so the encoder is not called between a prefix and its
  // wildcard.
  const auto flush = [&](std::string_view text) -> Result<void> {
    if (text.empty()) return {};
    auto encoded = encode(text);
    if (!encoded) return invalid(encoded.error());
    compiled.literals.back() += *encoded;
    compiled.pattern += escape_pattern_string(*encoded);
    return {};
  };
  const std::vector<Token>& list = *tokens;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Token& token = list[i];
    switch (token.type) {
      case TokenType::kChar:
      case TokenType::kEscapedChar: {
        const bool is_prefix = token.type == TokenType::kChar && prefix &&
                               token.value == std::string_view(&prefix, 1) &&
                               list[i + 1].type == TokenType::kAsterisk;
        if (!is_prefix) {
          pending += token.value;
          break;
        }
        if (auto done = flush(pending); !done) return std::move(done).take_error();
        pending.clear();
        if (auto done = flush(token.value); !done) return std::move(done).take_error();
        break;
      }
      case TokenType::kAsterisk: {
        // Literal text must be flushed before the wildcard opens a new literal, or it would land
        // on the wrong side of the star.
        if (auto done = flush(pending); !done) return std::move(done).take_error();
        pending.clear();
        const TokenType after = list[i + 1].type;
        // Both "**" and "*?" are refused here, at the first star, so the message names the
        // combination and not a lone modifier.
        if (after == TokenType::kAsterisk || after == TokenType::kOtherModifier) {
          return unsupported("modifier after \"*\"");
        }
        compiled.pattern += '*';
        compiled.literals.emplace_back();
        break;
      }
      case TokenType::kEnd:
        if (auto done = flush(pending); !done) return std::move(done).take_error();
        break;
      case TokenType::kName:
        return unsupported("named group \":" + std::string(token.value) + "\"");
      case TokenType::kRegexp:
        return unsupported("regexp group \"(" + std::string(token.value) + ")\"");
      case TokenType::kOpen:
      case TokenType::kClose:
        return unsupported("group \"{...}\"");
      case TokenType::kOtherModifier:
        return unsupported("modifier \"" + std::string(token.value) + "\"");
      case TokenType::kInvalidChar:
        return invalid("invalid character");  // only the lenient policy makes these
    }
  }
  return compiled;
}

// Asks whether the protocol pattern can match a special scheme, not whether it is one: "http*" and
// "*" both qualify.
bool matches_special_scheme(const UrlPattern::CompiledComponent& protocol) {
  for (std::string_view scheme : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

// ---- Constructor string parsing ------------------------------------------------------------

class ConstructorStringParser {
 public:
  enum class State {
    kInit,
    kProtocol,
    kAuthority,
    kUsername,
    kPassword,
    kHostname,
    kPort,
    kPathname,
    kSearch,
    kHash,
    kDone
  };

  // The tokens must come from this same input, since components are cut out of it by token index,
  // and the input must outlive the parser. The last token has to be the end token.
  ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  Result<UrlPatternInit> run();

 private:
  // An index past the end yields the end token, whose empty value equals no separator, so looking
  // ahead for "//" near the end is harmless.
  const Token& safe_token(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  bool is_non_special_pattern_char(std::size_t index, std::string_view value) const {
    const Token& token = safe_token(index);
    // Invalid-char tokens count because a ':' before '/', a digit or '*' is tokenized as one. A
    // ':' before a letter starts a name token and is not a separator; written "\:" it is an
    // escaped char and does count.
    return token.value == value &&
           (token.type == TokenType::kChar || token.type == TokenType::kEscapedChar ||
            token.type == TokenType::kInvalidChar);
  }
  bool is_char(std::string_view value) const { return is_non_special_pattern_char(index_, value); }
  bool is_search_prefix() const;
  // Copies the raw pattern text from the component's first token up to, but not including, the
  // current one. Escapes are kept, because compile() tokenizes the text again.
  std::string make_component_string() const {
    const std::size_t start = safe_token(component_start_).index;
    return std::string(input_.substr(start, tokens_[index_].index - start));
  }
  std::optional<std::string>* field(State state);
  void change_state(State next, std::size_t skip);
  void rewind() {
    // Going back with a zero increment makes the main loop read the component's first token again,
    // now under the new state.
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }
  Result<void> compute_protocol_matches_special_scheme();

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  int group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::kInit;
};

bool ConstructorStringParser::is_search_prefix() const {
  if (is_char("?")) return true;
  if (tokens_[index_].value != "?") return false;
  if (index_ == 0) return true;
  // After a group or wildcard a '?' is a modifier.
  const TokenType previous = safe_token(index_ - 1).type;
  return previous != TokenType::kName && previous != TokenType::kRegexp &&
         previous != TokenType::kClose && previous != TokenType::kAsterisk;
}

std::optional<std::string>* ConstructorStringParser::field(State state) {
  switch (state) {
    case State::kProtocol:
      return &result_.protocol;
    case State::kUsername:
      return &result_.username;
    case State::kPassword:
      return &result_.password;
    case State::kHostname:
      return &result_.hostname;
    case State::kPort:
      return &result_.port;
    case State::kPathname:
      return &result_.pathname;
    case State::kSearch:
      return &result_.search;
    case State::kHash:
      return &result_.hash;
    default:
      // The init, authority and done states own no component, so leaving them stores nothing.
      return nullptr;
  }
}

void ConstructorStringParser::change_state(State next, std::size_t skip) {
  // Must run before component_start_ moves, since the text is cut from there to the current token.
  if (auto* current = field(state_)) *current = make_component_string();
  const bool before_hostname = state_ == State::kProtocol || state_ == State::kAuthority ||
                               state_ == State::kUsername || state_ == State::kPassword;
  const bool before_pathname =
      before_hostname || state_ == State::kHostname || state_ == State::kPort;
  if (state_ != State::kInit && next != State::kDone) {
    if (before_hostname && !result_.hostname &&
        (next == State::kPort || next == State::kPathname || next == State::kSearch ||
         next == State::kHash)) {
      result_.hostname = "";
    }
    if (before_pathname && !result_.pathname && (next == State::kSearch || next == State::kHash)) {
      result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
    }
    if ((before_pathname || state_ == State::kPathname) && !result_.search &&
        next == State::kHash) {
      result_.search = "";
    }
  }
  state_ = next;
  index_ += skip;
  component_start_ = index_;
  increment_ = 0;
}

Result<void> ConstructorStringParser::compute_protocol_matches_special_scheme() {
  // Relies on the current token being the ':' that ends the protocol and on component_start_ still
  // marking its beginning, so it has to run before change_state().
  const std::string protocol = make_component_string();
  auto compiled = compile(
      "protocol", protocol,
      [](std::string_view text) {
        return canonicalize_component(Component::kProtocol, text, false);
      },
      0);
  if (!compiled) return std::move(compiled).take_error();
  protocol_matches_special_scheme_ = matches_special_scheme(*compiled);
  return {};
}

Result<UrlPatternInit> ConstructorStringParser::run() {
  while (index_ < tokens_.size()) {
    increment_ = 1;
    // The end token is handled before the group check, so the last component is stored even if a
    // '{' was left open.
    if (tokens_[index_].type == TokenType::kEnd) {
      if (state_ == State::kInit) {
        // No protocol: a relative pattern, starting with whichever component comes first.
        rewind();
        if (is_char("#")) {
          change_state(State::kHash, 1);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else {
          change_state(State::kPathname, 0);
        }
        index_ += increment_;
        continue;
      }
      if (state_ == State::kAuthority) {
        // No '@': the authority is all hostname.
        rewind_and_set_state(State::kHostname);
        index_ += increment_;
        continue;
      }
      change_state(State::kDone, 0);
      break;
    }
    if (tokens_[index_].type == TokenType::kOpen) {
      ++group_depth_;
      index_ += increment_;
      continue;
    }
    // Separators inside braces do not split components; everything up to the matching '}' is
    // passed over.
    if (group_depth_ > 0) {
      if (tokens_[index_].type == TokenType::kClose) {
        --group_depth_;
      } else {
        index_ += increment_;
        continue;
      }
    }
    switch (state_) {
      case State::kInit:
        // The init state just looks for a ':' to learn whether there is a protocol at all. Finding
        // one sends the parser back to the start to read that protocol.
        if (is_char(":")) rewind_and_set_state(State::kProtocol);
        break;
      case State::kProtocol:
        if (is_char(":")) {
          if (auto done = compute_protocol_matches_special_scheme(); !done) {
            return std::move(done).take_error();
          }
          const bool slashes = is_non_special_pattern_char(index_ + 1, "/") &&
                               is_non_special_pattern_char(index_ + 2, "/");
          const bool authority = slashes || protocol_matches_special_scheme_;
          change_state(authority ? State::kAuthority : State::kPathname, slashes ? 3 : 1);
        }
        break;
      case State::kAuthority:
        // Whether the authority begins with credentials is known only once an '@' turns up before
        // any '/', '?' or '#'. Either way the parser goes back and reads the same text again as
        // username or as hostname.
        if (is_char("@")) {
          rewind_and_set_state(State::kUsername);
        } else if (is_char("/") || is_search_prefix() || is_char("#")) {
          rewind_and_set_state(State::kHostname);
        }
        break;
      case State::kUsername:
        if (is_char(":")) {
          change_state(State::kPassword, 1);
        } else if (is_char("@")) {
          change_state(State::kHostname, 1);
        }
        break;
      case State::kPassword:
        if (is_char("@")) change_state(State::kHostname, 1);
        break;
      case State::kHostname:
        if (is_char("[")) {
          // Counts brackets so that the colons in "[::1]:8080" are kept in the hostname and only
          // the one after ']' starts the port.
          ++ipv6_bracket_depth_;
        } else if (is_char("]")) {
          --ipv6_bracket_depth_;
        } else if (is_char(":") && ipv6_bracket_depth_ == 0) {
          change_state(State::kPort, 1);
        } else if (is_char("/")) {
          // Skips nothing, because the '/' is part of the pathname; '?', '#' and the port's ':'
          // are dropped by a skip of 1.
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_char("#")) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPort:
        if (is_char("/")) {
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_char("#")) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPathname:
        if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_char("#")) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kSearch:
        if (is_char("#")) change_state(State::kHash, 1);
        break;
      case State::kHash:
      case State::kDone:
        break;
    }
    index_ += increment_;
  }
  // Without a port the author means the default one; "https://host:*" is any port.
  if (result_.hostname && !result_.port) result_.port = "";
  return result_;
}

Error not_utf8() { return make_error("invalid URL pattern: text is not UTF-8"); }

}  // namespace

// ---- Public functions ----------------------------------------------------------------------

Result<UrlPatternInit> parse_constructor_string(std::string_view text) {
  if (!is_valid_utf8(text)) return not_utf8();
  auto tokens = tokenize(text, false);
  if (!tokens) return std::move(tokens).take_error();
  ConstructorStringParser parser(text, std::move(*tokens));
  auto init = parser.run();
  // Text such as "/foo" parses as a bare pathname and is turned away here.
  if (init && !init->protocol) {
    return make_error("invalid URL pattern: no protocol in \"" + std::string(text) +
                      "\" (relative patterns are not supported)");
  }
  return init;
}

bool UrlPattern::CompiledComponent::matches(std::string_view value) const {
  const std::string& first = literals.front();
  // Without a wildcard the whole value must equal the literal, so an empty pattern matches just an
  // empty value.
  if (literals.size() == 1) return value == first;
  const std::string& last = literals.back();
  // The size test stops the two ends from sharing characters: "ab*ba" must not match "aba", which
  // is shorter than the four characters they need.
  if (value.size() < first.size() + last.size() || value.substr(0, first.size()) != first ||
      value.substr(value.size() - last.size()) != last) {
    return false;
  }
  // With "*" the only operator, taking each middle literal at its first place is never worse.
  std::size_t position = first.size();
  const std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const std::size_t found = value.find(literals[i], position);
    if (found == value.npos || found + literals[i].size() > end) return false;
    position = found + literals[i].size();
  }
  return true;
}

Result<UrlPattern> UrlPattern::create(const UrlPatternInit& init, std::string_view text) {
  // Indexed by Component.
  std::array<std::string, kComponentCount> source;
  // Must keep the order of Component, because source is indexed by that enum below.
  const std::optional<std::string>* fields[kComponentCount] = {
      &init.protocol, &init.username, &init.password, &init.hostname,
      &init.port,     &init.pathname, &init.search,   &init.hash};
  for (int i = 0; i < kComponentCount; ++i) {
    if (!fields[i]->has_value()) {
      // An absent component matches anything, unlike one that is present but empty, which matches
      // only an empty value.
      source[i] = "*";
      continue;
    }
    if (!is_valid_utf8(**fields[i])) return not_utf8();
    source[i] = **fields[i];
  }
  std::string& protocol = source[static_cast<int>(Component::kProtocol)];
  std::string& port = source[static_cast<int>(Component::kPort)];
  std::string& search = source[static_cast<int>(Component::kSearch)];
  std::string& hash = source[static_cast<int>(Component::kHash)];
  // The standard's init processing drops the protocol's ':' and the search's '?' and hash's '#'.
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  if (!search.empty() && search.front() == '?') search.erase(0, 1);
  if (!hash.empty() && hash.front() == '#') hash.erase(0, 1);

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const auto compile_into = [&](Component component, const Encoder& encode,
                                char prefix) -> Result<void> {
    const int i = static_cast<int>(component);
    auto compiled = compile(kComponentNames[i], source[i], encode, prefix);
    if (!compiled) return std::move(compiled).take_error();
    pattern.components_[i] = std::move(*compiled);
    return {};
  };
  // The scheme is captured by value, so the returned encoder can be stored in the steps and called
  // later.
  const auto encoder = [](Component component, bool special, std::string scheme = {}) -> Encoder {
    return [=](std::string_view value) {
      return canonicalize_component(component, value, special, scheme);
    };
  };

  if (auto done = compile_into(Component::kProtocol, encoder(Component::kProtocol, false), 0);
      !done) {
    return std::move(done).take_error();
  }
  const CompiledComponent& compiled_protocol =
      pattern.components_[static_cast<int>(Component::kProtocol)];
  // Needs the compiled protocol, which is why that component is handled before the others and not
  // in the table of steps.
  const bool special = matches_special_scheme(compiled_protocol);
  // The protocol when it is one literal: its default port is written as no port.
  const std::string literal_scheme =
      compiled_protocol.literals.size() == 1 ? compiled_protocol.literals[0] : "";
  // Url::port() is empty for a default port, so "https" with port "443" must become the empty
  // pattern to match. A protocol with a wildcard has no single scheme, and its port is left as
  // written.
  if (const auto default_number = default_port(literal_scheme);
      default_number && port == std::to_string(*default_number)) {
    port.clear();
  }

  const Encoder pathname_encoder = [](std::string_view value) -> Result<std::string> {
    // A piece without a leading '/' is canonicalized behind a made-up "/-" segment, so that
    // neither a leading '/' nor dot-segment folding creeps into the piece.
    if (value.empty() || value[0] == '/') {
      return canonicalize_component(Component::kPathname, value, true);
    }
    auto result = canonicalize_component(Component::kPathname, "/-" + std::string(value), true);
    if (!result) return result;
    // "x/../.." folds the made-up segment away too, leaving "/".
    return result->size() >= 2 ? result->substr(2) : std::string();
  };
  const Encoder hostname_encoder = is_ipv6_pattern(source[static_cast<int>(Component::kHostname)])
                                       ? Encoder(canonicalize_ipv6_hostname)
                                       : encoder(Component::kHostname, special);

  struct Step {
    Component component;
    Encoder encode;
    char prefix;
  };
  // Only special schemes get the segment-aware path encoder and the '/' prefix; for the others the
  // pathname is encoded as opaque text. Errors surface in this order, and the first one ends the
  // call.
  const Step steps[] = {
      {Component::kUsername, encoder(Component::kUsername, false), 0},
      {Component::kPassword, encoder(Component::kPassword, false), 0},
      {Component::kHostname, hostname_encoder, 0},
      {Component::kPort, encoder(Component::kPort, false, literal_scheme), 0},
      {Component::kPathname, special ? pathname_encoder : encoder(Component::kPathname, false),
       special ? '/' : '\0'},
      {Component::kSearch, encoder(Component::kSearch, false), 0},
      {Component::kHash, encoder(Component::kHash, false), 0},
  };
  for (const Step& step : steps) {
    if (auto done = compile_into(step.component, step.encode, step.prefix); !done) {
      return std::move(done).take_error();
    }
  }
  return pattern;
}

Result<UrlPattern> UrlPattern::create(std::string_view constructor_string) {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return std::move(init).take_error();
  return create(*init, constructor_string);
}

bool UrlPattern::test(const Url& url) const {
  // Kept in a local because port() returns a new string and the array below only holds views.
  const std::string port = url.port();
  // In Component order, with scheme, query and fragment taken without ':', '?' and '#', as
  // create() strips them from the pattern. An absent query or fragment is tested as empty text, so
  // it matches the same patterns as an empty one.
  const std::string_view values[kComponentCount] = {
      url.scheme(),
      url.username(),
      url.password(),
      url.hostname(),
      port,
      url.pathname(),
      url.query() ? std::string_view(*url.query()) : std::string_view(),
      url.fragment() ? std::string_view(*url.fragment()) : std::string_view(),
  };
  for (int i = 0; i < kComponentCount; ++i) {
    if (!components_[i].matches(values[i])) return false;
  }
  return true;
}

}  // namespace kestrin::url
