#include "base/fatal.h"

#include <cstdio>

namespace kestrin {

void fatal(const std::string& message) { throw FatalError(message); }

void report_fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace kestrin
