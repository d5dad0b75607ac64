#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace kestrin::shell {
namespace {

namespace fs = std::filesystem;
namespace flags = window_state_flags;

using test_support::TempFolder;

// Records what the feature does to a window, in order.
class FakeWindow : public WindowStateControl {
 public:
  WindowSnapshot shown;
  std::vector<PixelRect> connected;
  std::vector<std::string> calls;
  bool fail_size = false;

  Result<WindowSnapshot> snapshot() override { return shown; }
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override {
    calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    if (fail_size) return make_error("size refused");
    return {};
  }
  Result<void> set_position(std::int32_t x, std::int32_t y) override {
    calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  Result<void> set_maximized(bool on) override {
    calls.push_back(std::string("maximized ") + (on ? "on" : "off"));
    return {};
  }
  Result<void> set_decorated(bool on) override {
    calls.push_back(std::string("decorated ") + (on ? "on" : "off"));
    return {};
  }
  Result<void> set_fullscreen(bool on) override {
    calls.push_back(std::string("fullscreen ") + (on ? "on" : "off"));
    return {};
  }
  std::vector<PixelRect> monitors() override { return connected; }
};

constexpr PixelRect kLeft{-1280, 0, 1280, 1024};
constexpr PixelRect kPrimary{0, 0, 1920, 1080};
constexpr PixelRect kRight{1920, 0, 2560, 1440};

TEST(WindowStateRestoreTest, PositionOnlyWhenACornerLiesOnAConnectedMonitor) {
  constexpr std::int32_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    WindowState saved;
    std::vector<PixelRect> monitors;
    bool position_restored;
  };
  const Case cases[] = {
      {"inside the primary", {100, 100, 800, 600}, {kPrimary}, true},
      {"across two monitors", {1800, 100, 400, 300}, {kPrimary, kRight}, true},
      {"on the right monitor", {2000, 200, 800, 600}, {kPrimary, kRight}, true},
      {"its monitor was disconnected", {2000, 200, 800, 600}, {kPrimary}, false},
      {"only the bottom-right corner on screen", {-100, -100, 400, 300}, {kPrimary}, true},
      {"monitor at negative coordinates", {-1000, 100, 500, 400}, {kLeft, kPrimary}, true},
      {"far away", {5000, 5000, 800, 600}, {kPrimary, kRight}, false},
      {"starts just past the right edge", {1920, 0, 100, 100}, {kPrimary}, false},
      {"last column on the right edge", {1820, 0, 100, 100}, {kPrimary}, true},
      {"starts just below the bottom edge", {0, 1080, 100, 100}, {kPrimary}, false},
      {"no monitors", {100, 100, 800, 600}, {}, false},
      {"at the end of the coordinate range", {kMaxCoordinate - 10, 0, 100, 100}, {kPrimary}, false},
  };
  for (const Case& c : cases) {
    const RestorePlan plan = plan_restore(c.saved, flags::kProgram, c.monitors);
    EXPECT_EQ(plan.position.has_value(), c.position_restored) << c.name;
    if (plan.position) {
      EXPECT_EQ(*plan.position, std::make_pair(c.saved.x, c.saved.y)) << c.name;
    }
    // The size comes back wherever the window was.
    ASSERT_TRUE(plan.size.has_value()) << c.name;
    EXPECT_EQ(*plan.size, std::make_pair(c.saved.width, c.saved.height)) << c.name;
  }
}

TEST(WindowStateRestoreTest, FlagsSelectWhatIsRestored) {
  const WindowState saved{10, 20, 800, 600, true, false, true};
  const std::vector<PixelRect> monitors = {kPrimary};

  const RestorePlan all = plan_restore(saved, flags::kProgram, monitors);
  EXPECT_EQ(all.decorated, false);
  EXPECT_TRUE(all.size && all.position);
  EXPECT_EQ(all.maximized, true);
  EXPECT_EQ(all.fullscreen, true);

  const RestorePlan size_only = plan_restore(saved, flags::kSize, monitors);
  EXPECT_TRUE(size_only.size);
  EXPECT_FALSE(size_only.position || size_only.decorated || size_only.maximized ||
               size_only.fullscreen);

  EXPECT_TRUE(plan_restore(saved, flags::kVisible, monitors).empty());
  EXPECT_TRUE(plan_restore(saved, 0, monitors).empty());

  // A window in its normal state needs no maximize or full-screen call, and a zero size is
  // never applied.
  const RestorePlan normal =
      plan_restore({10, 20, 0, 600, false, true, false}, flags::kProgram, monitors);
  EXPECT_FALSE(normal.maximized || normal.fullscreen || normal.size);
  EXPECT_EQ(normal.decorated, true);
}

TEST(WindowStateRestoreTest, AppliesInOrderAndTriesEveryStep) {
  FakeWindow window;
  window.fail_size = true;
  const WindowState saved{10, 20, 800, 600, true, true, true};
  auto applied = apply_restore(plan_restore(saved, flags::kProgram, std::vector{kPrimary}), window);
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"decorated on", "size 800x600", "position 10,20",
                                      "maximized on", "fullscreen on"}));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "size refused");
}

TEST(WindowStateFollowTest, GeometryComesOnlyFromTheNormalState) {
  const WindowSnapshot normal{{100, 50, 1280, 800}, false, false, true, false};
  WindowState state = follow_snapshot(std::nullopt, normal);
  EXPECT_EQ(state, (WindowState{100, 50, 1280, 800, false, true, false}));

  // Maximized, minimized or full screen: the normal geometry stays for the next restore.
  const WindowSnapshot maximized{{0, 0, 1920, 1080}, true, false, true, false};
  const WindowSnapshot minimized{{-32000, -32000, 160, 28}, false, true, true, false};
  const WindowSnapshot fullscreen{{0, 0, 1920, 1080}, false, false, true, true};
  EXPECT_EQ(follow_snapshot(state, maximized),
            (WindowState{100, 50, 1280, 800, true, true, false}));
  EXPECT_EQ(follow_snapshot(state, minimized),
            (WindowState{100, 50, 1280, 800, false, true, false}));
  EXPECT_EQ(follow_snapshot(state, fullscreen),
            (WindowState{100, 50, 1280, 800, false, true, true}));
  // With nothing earlier, a maximized window's geometry is better than none.
  EXPECT_EQ(follow_snapshot(std::nullopt, maximized),
            (WindowState{0, 0, 1920, 1080, true, true, false}));
}

TEST(WindowStateStoreTest, RoundTripThroughTheFileKeepsEverythingButExcludedWindows) {
  TempFolder folder;
  const fs::path app_folder = folder.path() / "com.kestrin.desktop";  // not there yet
  {
    WindowStateStore store({});
    store.follow("main", WindowSnapshot{{-300, 40, 1280, 800}, false, false, true, false});
    store.follow("main", WindowSnapshot{{0, 0, 1920, 1080}, true, false, true, false});
    store.follow("toasts", WindowSnapshot{{1500, 700, 400, 300}, false, false, false, false});
    store.follow("label with \"quotes\"", WindowSnapshot{{1, 2, 3, 4}, false, false, false, true});
    ASSERT_TRUE(store.save(app_folder).ok());
  }
  WindowStateStore store({});
  ASSERT_TRUE(store.load(app_folder).ok());
  EXPECT_EQ(store.find("main"), (WindowState{-300, 40, 1280, 800, true, true, false}));
  EXPECT_EQ(store.find("label with \"quotes\""), (WindowState{1, 2, 3, 4, false, false, true}));
  EXPECT_FALSE(store.find("toasts"));

  std::ifstream in(app_folder / ".window-state.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("toasts"), std::string::npos);
  EXPECT_EQ(text.find("visib"), std::string::npos);

  // Restoring on a monitor layout where the saved corner is off screen keeps size and state.
  FakeWindow window;
  window.connected = {kPrimary};
  ASSERT_TRUE(store.restore("main", window).ok());
  EXPECT_EQ(window.calls, (std::vector<std::string>{"decorated on", "size 1280x800",
                                                    "position -300,40", "maximized on"}));
  FakeWindow elsewhere;
  elsewhere.connected = {{5000, 5000, 1920, 1080}};
  ASSERT_TRUE(store.restore("main", elsewhere).ok());
  EXPECT_EQ(elsewhere.calls,
            (std::vector<std::string>{"decorated on", "size 1280x800", "maximized on"}));
}

TEST(WindowStateStoreTest, ExcludedWindowIsNeitherRestoredNorRecorded) {
  TempFolder folder;
  {
    std::ofstream out(folder.path() / ".window-state.json");
    out << R"({"toasts":{"x":1,"y":2,"width":300,"height":200,"maximized":false,"decorated":false,"fullscreen":false}})";
  }
  WindowStateStore store({});
  ASSERT_TRUE(store.load(folder.path()).ok());
  FakeWindow window;
  window.connected = {kPrimary};
  window.shown = {{1, 2, 300, 200}, false, false, false, false};
  ASSERT_TRUE(store.restore("toasts", window).ok());
  ASSERT_TRUE(store.follow("toasts", window).ok());
  EXPECT_TRUE(window.calls.empty());
  EXPECT_FALSE(store.find("toasts"));
}

TEST(WindowStateStoreTest, BadFileRestoresNothing) {
  const std::string good_entry =
      R"("main":{"x":1,"y":2,"width":300,"height":200,"maximized":false,"decorated":true,"fullscreen":false})";
  const std::string bad_files[] = {
      "",
      "not json",
      "[]",
      "{" + good_entry,  // cut short
      "{" + good_entry + R"(,"other":"text"})",
      R"({"main":{"x":1,"y":2,"width":300,"height":200,"maximized":false,"decorated":true}})",
      R"({"main":{"x":1.5,"y":2,"width":300,"height":200,"maximized":false,"decorated":true,"fullscreen":false}})",
      R"({"main":{"x":1,"y":2,"width":-300,"height":200,"maximized":false,"decorated":true,"fullscreen":false}})",
      R"({"main":{"x":2147483648,"y":2,"width":300,"height":200,"maximized":false,"decorated":true,"fullscreen":false}})",
      R"({"main":{"x":1,"y":2,"width":4294967296,"height":200,"maximized":false,"decorated":true,"fullscreen":false}})",
      R"({"main":{"x":1,"y":2,"width":300,"height":200,"maximized":1,"decorated":true,"fullscreen":false}})",
  };
  TempFolder folder;
  for (const std::string& bad : bad_files) {
    WindowStateStore store({});
    // A good file first, so a bad one must also forget what was there.
    {
      std::ofstream out(folder.path() / ".window-state.json", std::ios::trunc);
      out << "{" << good_entry << "}";
    }
    ASSERT_TRUE(store.load(folder.path()).ok());
    ASSERT_TRUE(store.find("main"));
    {
      std::ofstream out(folder.path() / ".window-state.json", std::ios::trunc);
      out << bad;
    }
    EXPECT_FALSE(store.load(folder.path()).ok()) << bad;
    EXPECT_FALSE(store.find("main")) << bad;
  }

  // Unknown members of an entry and the extreme values are fine.
  auto parsed = parse_window_states(
      R"({"main":{"x":-2147483648,"y":2147483647,"width":4294967295,"height":1,"maximized":true,"decorated":false,"fullscreen":true,"visible":true}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->at("main"),
            (WindowState{std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(),
                         std::numeric_limits<std::uint32_t>::max(), 1, true, false, true}));

  WindowStateStore missing({});
  EXPECT_FALSE(missing.load(folder.path() / "nowhere").ok());
  EXPECT_FALSE(missing.find("main"));
}

TEST(WindowStateStoreTest, FailedSaveIsReported) {
  TempFolder folder;
  const fs::path blocker = folder.path() / "file";
  std::ofstream(blocker) << "x";
  WindowStateStore store({});
  store.follow("main", WindowSnapshot{{0, 0, 10, 10}, false, false, true, false});
  auto saved = store.save(blocker / "app");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("window state: ", 0), 0u) << saved.error();
}

}  // namespace
}  // namespace kestrin::shell
