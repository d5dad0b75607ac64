#pragma once

#include "capture/convert_rows.h"

namespace kestrin::capture::rows {

// The kernel table of the path set_convert_path chose (the best one the processor has unless
// a test or benchmark picked another).
const Kernels& chosen_kernels();

}  // namespace kestrin::capture::rows
