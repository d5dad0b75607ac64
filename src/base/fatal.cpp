#include "base/fatal.h"

#include "base/log.h"

namespace kestrin {

void fatal(const std::string& message) { throw FatalError(message); }

void report_fatal(const char* message) noexcept { log_line({}, message); }

}  // namespace kestrin
