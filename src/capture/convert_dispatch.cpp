// Which row kernels run: the best instruction set the processor has, or the one a test or
// benchmark picked.
#include "capture/convert_dispatch.h"

#include <atomic>

#include "capture/convert.h"

namespace kestrin::capture {
namespace {

// AVX2 is probed while running, since the build itself targets a baseline processor; SSE2 is
// settled when compiling.
ConvertPath best_path() {
#if defined(KESTRIN_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) return ConvertPath::avx2;
#endif
#if defined(__SSE2__)
  return ConvertPath::sse2;
#else
  return ConvertPath::portable;
#endif
}

// The function-local static runs best_path once, on first use, even when several threads arrive
// together.
std::atomic<ConvertPath>& chosen_path() {
  static std::atomic<ConvertPath> path{best_path()};
  return path;
}

}  // namespace

// Relaxed order is enough: the value only selects among constant tables. A null table falls
// through to the portable one.
const rows::Kernels& rows::chosen_kernels() {
  switch (chosen_path().load(std::memory_order_relaxed)) {
    case ConvertPath::avx2:
      if (const Kernels* avx2 = avx2_kernels()) return *avx2;
      break;
    case ConvertPath::sse2:
      if (const Kernels* sse2 = sse2_kernels()) return *sse2;
      break;
    case ConvertPath::portable:
      break;
  }
  return portable_kernels();
}

bool convert_path_available(ConvertPath path) {
  switch (path) {
    case ConvertPath::portable:
      return true;
    case ConvertPath::sse2:
      return rows::sse2_kernels() != nullptr;
    case ConvertPath::avx2:
      // The AVX2 table exists on x86-64 builds even if the processor lacks AVX2, so a null check
      // would not do here.
      return best_path() == ConvertPath::avx2;
  }
  return false;
}

bool set_convert_path(ConvertPath path) {
  if (!convert_path_available(path)) return false;
  chosen_path().store(path);
  return true;
}

ConvertPath convert_path() { return chosen_path().load(); }

}  // namespace kestrin::capture
