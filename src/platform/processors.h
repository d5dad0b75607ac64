#pragma once

namespace kestrin::platform {

// Logical processors online now; 0 when the system does not say.
long processor_count();

}  // namespace kestrin::platform
