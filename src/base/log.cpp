#include "base/log.h"

#include <cstdio>
#include <string>

namespace kestrin {

void log_line(std::string_view area, std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(area.size() + text.size() + 3);
    if (!area.empty()) line.append(area).append(": ");
    line.append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory: the message is lost, the program goes on.
  }
  std::fflush(stderr);
}

}  // namespace kestrin
