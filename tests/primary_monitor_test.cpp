#include "platform/primary_monitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrin::platform {
namespace {

TEST(PrimaryMonitor, TheServersChoiceElseALaptopPanelElseTheFirst) {
  struct Case {
    const char* what;
    std::vector<MonitorCandidate> monitors;
    std::optional<std::size_t> primary;
  };
  const Case cases[] = {
      {"none at all", {}, std::nullopt},
      {"one, unmarked (Xvfb)", {{"screen"}}, 0},
      {"nobody ran xrandr --primary", {{"HDMI-1"}, {"DP-2"}}, 0},
      {"the marked one, wherever it is", {{"HDMI-1"}, {"DP-2", true}}, 1},
      {"marked beats a laptop panel", {{"LVDS-1"}, {"HDMI-1", true}}, 1},
      {"a laptop panel after another", {{"HDMI-1"}, {"LVDS-1"}}, 1},
      {"the panel's name in any case", {{"DP-1"}, {"lvds1"}}, 1},
      {"the first of two panels", {{"VGA-0"}, {"LVDS-1"}, {"LVDS-2"}}, 1},
      // The toolkit looks for the LVDS prefix alone.
      {"eDP is not a panel to the toolkit", {{"HDMI-1"}, {"eDP-1"}}, 0},
      {"a prefix only", {{"HDMI-1"}, {"LVD"}, {"XLVDS"}}, 0},
      {"a monitor without output is skipped", {{"", false, false}, {"HDMI-1"}}, 1},
      {"but the server's mark holds there too", {{"", true, false}, {"HDMI-1"}}, 0},
      {"nor its name", {{"LVDS-1", false, false}, {"HDMI-1"}}, 1},
      {"nothing counted: the first", {{"", false, false}, {"", false, false}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_primary_monitor(c.monitors), c.primary) << c.what;
  }
}

}  // namespace
}  // namespace kestrin::platform
