#include "platform/processors.h"

#include <unistd.h>

namespace kestrin::platform {

long processor_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 0;
}

}  // namespace kestrin::platform
