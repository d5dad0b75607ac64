#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin::toast {

struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Placement {
  std::int32_t x = 0, y = 0, width = 0, height = 0, margin = 0;
};

// Where the popups window goes for `count` popups (count > 0) in the bottom-right corner of
// `work`, sized for the popups page at `dpi` (96 = 100 %).
Placement place_popups(std::size_t count, const WorkArea& work, double dpi);

}  // namespace kestrin::toast
