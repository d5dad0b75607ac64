#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::toast {

struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Placement {
  std::int32_t x = 0, y = 0, width = 0, height = 0, margin = 0;
};

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Where the popups window goes for `count` popups (count > 0) in the bottom-right corner of
// `work`, sized for the popups page at `dpi` (96 = 100 %).
Placement place_popups(std::size_t count, const WorkArea& work, double dpi);

// The area the popups page's `count` cards cover in the window place_popups sizes for them,
// from the window's top-left: their rounded corners as rows of rectangles. A pixel belongs to
// a card when its centre is inside the card's outline.
std::vector<Rect> card_shape(std::size_t count, double dpi);

}  // namespace kestrin::toast
