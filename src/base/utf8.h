#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends bytes to out with every ill-formed sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The bytes as valid UTF-8, every ill-formed sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace kestrin
