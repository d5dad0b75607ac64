#include <cstring>

#include "base/result.h"

namespace kestrin {

std::string errno_text(std::string_view step, int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return os_error_text(step, static_cast<std::uint32_t>(error_number), message ? message : "");
}

}  // namespace kestrin
