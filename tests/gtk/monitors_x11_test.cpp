// The primary screen on a server that names no primary output (Xvfb): the capture list and
// the toolkit's monitors agree on it.
#include "capture/icons.h"
#include "capture/sources.h"
#include "platform/monitors.h"
#include "shell/gtk/monitors.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestrin {
namespace {

TEST(PrimaryMonitorX11, TheCaptureListStartsWithTheScreenGtkCountsAsPrimary) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  // The premise: the server marks no monitor primary.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) EXPECT_FALSE(infos[i].primary) << "the server names one";
  XRRFreeMonitors(infos);
  XCloseDisplay(display);

  const auto shell_primary = shell::gtk::find_primary_monitor();
  ASSERT_TRUE(shell_primary) << shell_primary.error();
  ASSERT_TRUE(*shell_primary);
  const shell::PhysicalRect& area = (*shell_primary)->area;

  capture::IconCache icons;
  const std::vector<capture::CaptureSource> sources = capture::list_sources(icons);
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources[0].kind, "screen");
  EXPECT_TRUE(sources[0].primary);
  EXPECT_EQ(sources[0].index, 1u);
  for (std::size_t i = 1; i < sources.size(); ++i) EXPECT_FALSE(sources[i].primary) << i;

  // The same monitor: the ids differ between the layers, the rectangles do not.
  const auto monitors = platform::list_monitors();
  const platform::MonitorInfo* primary = nullptr;
  for (const auto& monitor : monitors) {
    if (sources[0].id == "screen:" + std::to_string(monitor.handle)) primary = &monitor;
  }
  ASSERT_TRUE(primary);
  EXPECT_TRUE(primary->primary);
  EXPECT_EQ(primary->rect.left, area.position.x);
  EXPECT_EQ(primary->rect.top, area.position.y);
  EXPECT_EQ(primary->rect.width(), static_cast<std::int32_t>(area.size.width));
  EXPECT_EQ(primary->rect.height(), static_cast<std::int32_t>(area.size.height));
}

}  // namespace
}  // namespace kestrin
