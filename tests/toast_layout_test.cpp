#include <gtest/gtest.h>

#include "toast/layout.h"

namespace kestrin::toast {
namespace {

TEST(ToastLayout, SizesForEachDpiAndCount) {
  struct Case {
    double dpi;
    std::int32_t width, height1, height2, height3, margin;
  };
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
      EXPECT_EQ(placed.x, work.right - c.margin - c.width);
      EXPECT_EQ(placed.y, work.bottom - heights[n - 1] - c.margin);
    }
  }
}

TEST(ToastLayout, OnePopupAboveA40PixelPanel) {
  Placement placed = place_popups(1, WorkArea{0, 0, 1920, 1040}, 96);
  EXPECT_EQ(placed.x, 1552);
  EXPECT_EQ(placed.y, 924);
  EXPECT_EQ(placed.width, 360);
  EXPECT_EQ(placed.height, 108);
}

TEST(ToastLayout, SecondMonitorAt150PercentKeepsItsOwnCorner) {
  Placement placed = place_popups(3, WorkArea{1920, 0, 1920 + 2560, 1400}, 144);
  EXPECT_EQ(placed.width, 540);
  EXPECT_EQ(placed.height, 438);
  EXPECT_EQ(placed.x, 1920 + 2560 - 12 - 540);
  EXPECT_EQ(placed.y, 1400 - 438 - 12);
}

}  // namespace
}  // namespace kestrin::toast
