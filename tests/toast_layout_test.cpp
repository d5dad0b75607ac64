/*
 * Checks the geometry of the popups window: its size and corner for a given card count, work area
 * and dpi, and the list of rectangles that outlines the cards inside it. Expected sizes are
 * written out as tables of pixels, while the shape is tested pixel by pixel against the placement
 * computed for the same count and dpi.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "toast/layout.h"

namespace kestrin::toast {
namespace {

TEST(ToastLayout, SizesForEachDpiAndCount) {
  struct Case {
    double dpi;
    std::int32_t width, height1, height2, height3, margin;
  };
  // Sizes grow in proportion to dpi / 96: at 144 the width is 360 * 1.5 = 540 and the margin 8 *
  // 1.5 = 12. Each further card adds the same step, 92 pixels at 96 dpi: 108, 200, 292.
  const Case cases[] = {{96, 360, 108, 200, 292, 8},
                        {120, 450, 135, 250, 365, 10},
                        {144, 540, 162, 300, 438, 12},
                        {192, 720, 216, 400, 584, 16}};
  const WorkArea work{0, 0, 1920, 1040};
  for (const Case& c : cases) {
    const std::int32_t heights[] = {c.height1, c.height2, c.height3};
    for (std::size_t n = 1; n <= 3; ++n) {
      Placement placed = place_popups(n, work, c.dpi);
      EXPECT_EQ(placed.width, c.width) << c.dpi;
      EXPECT_EQ(placed.height, heights[n - 1]) << c.dpi << " n=" << n;
      EXPECT_EQ(placed.margin, c.margin) << c.dpi;
      // The window sits in the bottom right corner of the work area, one margin away from both
      // edges, so it grows upwards as cards are added.
      EXPECT_EQ(placed.x, work.right - c.margin - c.width);
      EXPECT_EQ(placed.y, work.bottom - heights[n - 1] - c.margin);
    }
  }
}

TEST(ToastLayout, OnePopupAboveA40PixelPanel) {
  Placement placed = place_popups(1, WorkArea{0, 0, 1920, 1040}, 96);
  // 1920 - 8 - 360 = 1552 across, and 1040 - 108 - 8 = 924 down.
  EXPECT_EQ(placed.x, 1552);
  EXPECT_EQ(placed.y, 924);
  EXPECT_EQ(placed.width, 360);
  EXPECT_EQ(placed.height, 108);
}

TEST(ToastLayout, SecondMonitorAt150PercentKeepsItsOwnCorner) {
  Placement placed = place_popups(3, WorkArea{1920, 0, 1920 + 2560, 1400}, 144);
  EXPECT_EQ(placed.width, 540);
  EXPECT_EQ(placed.height, 438);
  // The work area starts at x = 1920, so its right edge is 4480 and the popup lands at 3928. Using
  // the width 2560 in place of the right edge would put it on the first monitor.
  EXPECT_EQ(placed.x, 1920 + 2560 - 12 - 540);
  EXPECT_EQ(placed.y, 1400 - 438 - 12);
}

// Right and bottom edges are exclusive, so rectangles that touch share no pixel.
bool covered(const std::vector<Rect>& shape, std::int32_t x, std::int32_t y) {
  return std::any_of(shape.begin(), shape.end(), [&](const Rect& r) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
  });
}

TEST(ToastLayout, CardShapeCoversTheCardsAndNothingElse) {
  struct Case {
    double dpi;
    std::int32_t inset, card_width, card_height, pitch, radius;
  };
  // The numbers fit the placement table: at 96 dpi 12 + 336 + 12 = 360 wide and 12 + 84 + 12 = 108
  // high, and a pitch of 92 leaves 8 pixels between cards.
  const Case cases[] = {{96, 12, 336, 84, 92, 14}, {192, 24, 672, 168, 184, 28}};
  for (const Case& c : cases) {
    for (std::size_t n = 1; n <= 3; ++n) {
      const auto shape = card_shape(n, c.dpi);
      const Placement placed = place_popups(n, WorkArea{0, 0, 1920, 1040}, c.dpi);
      std::int64_t area = 0;
      for (const Rect& r : shape) {
        area += std::int64_t{r.width} * r.height;
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= placed.width &&
                    r.y + r.height <= placed.height)
            << c.dpi << " n=" << n;
      }
      // No rectangle overlaps another: the area is the cards' less their four round corners.
      std::int64_t pixels = 0;
      for (std::int32_t y = 0; y < placed.height; ++y) {
        // Each covered pixel counts once here however many rectangles hold it, so an overlap would
        // make the summed area larger than this count.
        for (std::int32_t x = 0; x < placed.width; ++x) pixels += covered(shape, x, y);
      }
      EXPECT_EQ(area, pixels) << c.dpi << " n=" << n;
      const double corners = (4 - 3.14159265) * c.radius * c.radius;
      // At 96 dpi a card has 336 * 84 = 28224 pixels and its corners lose about 168. The tolerance
      // of 28 per card allows for the stepped edge of a curve drawn in whole pixels.
      EXPECT_NEAR(static_cast<double>(pixels),
                  static_cast<double>(n) * (c.card_width * c.card_height - corners),
                  static_cast<double>(n) * c.radius * 2)
          << c.dpi << " n=" << n;
      for (std::size_t card = 0; card < n; ++card) {
        const std::int32_t top = c.inset + static_cast<std::int32_t>(card) * c.pitch;
        const std::int32_t left = c.inset, right = c.inset + c.card_width - 1;
        const std::int32_t bottom = top + c.card_height - 1;
        EXPECT_TRUE(covered(shape, left + c.card_width / 2, top + c.card_height / 2));
        EXPECT_TRUE(covered(shape, left, top + c.card_height / 2));  // the straight sides
        EXPECT_TRUE(covered(shape, right, top + c.card_height / 2));
        EXPECT_TRUE(covered(shape, left + c.card_width / 2, top));
        EXPECT_TRUE(covered(shape, left + c.card_width / 2, bottom));
        // Each corner pixel lies outside the round outline, and so does the page's margin.
        for (auto [x, y] : {std::pair{left, top},
                            {right, top},
                            {left, bottom},
                            {right, bottom},
                            {left - 1, top + 40},
                            {right + 1, top + 40},
                            {left + 40, top - 1},
                            {left + 40, bottom + 1}}) {
          // For a card that has another above or below it, the points one pixel over its top or
          // under its bottom fall in the gap, so this also shows that neighbouring cards stay
          // apart.
          EXPECT_FALSE(covered(shape, x, y)) << c.dpi << " n=" << n << " at " << x << "," << y;
        }
        // Just inside the outline, on the diagonal of each corner.
        const std::int32_t in = c.radius - static_cast<std::int32_t>(c.radius / 1.41421356) + 1;
        // With radius 14 the offset is 14 - 9 + 1 = 6, while the arc crosses the diagonal about
        // 4.1 pixels in. With radius 28 it is 28 - 19 + 1 = 10 against about 8.2.
        for (auto [x, y] : {std::pair{left + in, top + in},
                            {right - in, top + in},
                            {left + in, bottom - in},
                            {right - in, bottom - in}}) {
          EXPECT_TRUE(covered(shape, x, y)) << c.dpi << " n=" << n << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrin::toast
