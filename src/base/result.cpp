#include "base/result.h"

#include <cstdio>
#include <cstring>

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

std::string errno_text(std::string_view step, int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return os_error_text(step, static_cast<std::uint32_t>(error_number), message ? message : "");
}

void append_alternative(std::string& failures, std::string_view failure) {
  if (!failures.empty()) {
    failures.append("; ");
  }
  failures.append(failure);
}

}  // namespace kestrin
