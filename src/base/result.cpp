#include "base/result.h"

#include <cstdio>

namespace kestrin {

std::string os_error_text(std::string_view step, std::uint32_t code, std::string_view message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string text;
  if (!step.empty()) {
    text.append(step).append(": ");
  }
  if (message.empty()) {
    text.append(hex);
  } else {
    text.append(message).append(" (").append(hex).append(")");
  }
  return text;
}

void append_alternative(std::string& failures, std::string_view failure) {
  if (!failures.empty()) {
    failures.append("; ");
  }
  failures.append(failure);
}

}  // namespace kestrin
