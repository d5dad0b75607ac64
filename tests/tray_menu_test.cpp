// The tray's menu and what its handlers do with each item and each event of the icon.
#include <gtest/gtest.h>

#include <variant>

#include "app/tray.h"

namespace kestrin {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayEventKind;

// A comparable copy of one menu entry, so that a whole menu can be checked with a single equality.
struct Row {
  std::string id;  // empty for the separator
  std::string text;
  bool enabled = false;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const shell::Menu& menu) {
  std::vector<Row> rows;
  for (const auto& entry : menu.entries) {
    if (const auto* item = std::get_if<std::shared_ptr<shell::TextMenuItem>>(&entry)) {
      rows.push_back({(*item)->id(), (*item)->text(), (*item)->enabled()});
    } else {
      // Anything that is not a text item becomes an empty row. Items cannot have an empty id, so
      // such a row is never mistaken for one.
      rows.push_back({});
    }
  }
  return rows;
}

// The order is part of the check. The version line is disabled, and the separator sets it apart
// from the items that act.
TEST(TrayMenu, HoldsTheItemsInOrder) {
  auto built = build_tray_menu("0.4.1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(rows_of(built->menu), (std::vector<Row>{{"ver", "Kestrin v0.4.1", false},
                                                    {},
                                                    {"show", "Show / hide Kestrin", true},
                                                    {"update", "Check for updates", true},
                                                    {"quit", "Quit", true}}));
  // The item handed to the updater is the one in the menu: a new text shows there.
  ASSERT_EQ(built->update_item->id(), "update");
  // The menu and update_item share one object, so the change is read back through the menu, at
  // index 3 after the version, the separator and "show".
  ASSERT_TRUE(built->update_item->set_text("Restart to update to v0.5.0"));
  EXPECT_EQ(rows_of(built->menu)[3].text, "Restart to update to v0.5.0");
}

TEST(TrayMenu, ItemsRefuseEmptyAndRepeatedIds) {
  EXPECT_FALSE(shell::TextMenuItem::create("", "x", true));
  auto a = shell::TextMenuItem::create("a", "A", true);
  auto again = shell::TextMenuItem::create("a", "B", true);
  // Two items may carry the same id on their own; the clash is only found when both go into one
  // menu, even with a separator between them.
  ASSERT_TRUE(a && again);
  EXPECT_FALSE(shell::build_menu({*a, shell::MenuSeparator{}, *again}));
  // A null item pointer is refused as well, so building fails rather than leaving an entry without
  // an item.
  EXPECT_FALSE(shell::build_menu({std::shared_ptr<shell::TextMenuItem>()}));
}

TEST(TrayMenu, TextChangesReachTheListenerWithoutTheLockHeld) {
  auto item = shell::TextMenuItem::create("update", "Check for updates", true);
  ASSERT_TRUE(item);
  std::vector<std::string> seen;
  // The listener reads the item back, as the tray does.
  (*item)->set_changed_listener([&] { seen.push_back((*item)->text()); });
  ASSERT_TRUE((*item)->set_text("Restart to update to v1.0.0"));
  EXPECT_EQ(seen, std::vector<std::string>{"Restart to update to v1.0.0"});
}

// Turns each tray action into a line of text, so a test sees which ran, in what order and with
// what exit code. The actions point back at this object, which must outlive them.
struct Recorder {
  std::vector<std::string> calls;
  TrayActions actions() {
    return {[this] { calls.push_back("toggle"); }, [this] { calls.push_back("update"); },
            [this](int code) { calls.push_back("exit " + std::to_string(code)); }};
  }
};

TEST(TrayHandlers, MenuItemsDoTheirAction) {
  // Ids match exactly and with case, so "Quit" does nothing. The version item and an unknown or
  // empty id are ignored, and quitting passes exit code 0.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"update", {"update"}}, {"show", {"toggle"}}, {"quit", {"exit 0"}}, {"ver", {}}, {"", {}},
      {"Quit", {}},
  };
  for (const auto& [id, calls] : cases) {
    Recorder recorder;
    on_tray_menu_event(recorder.actions(), id);
    EXPECT_EQ(recorder.calls, calls) << id;
  }
}

// A click arrives as a press and a release, so acting on both would show the window and hide it
// again at once.
TEST(TrayHandlers, OnlyTheReleaseOfALeftClickToggles) {
  struct Case {
    shell::TrayIconEvent event;
    bool toggles;
  };
  const Case cases[] = {
      {{TrayEventKind::kClick, MouseButton::kLeft, MouseButtonState::kUp}, true},
      {{TrayEventKind::kClick, MouseButton::kLeft, MouseButtonState::kDown}, false},
      {{TrayEventKind::kClick, MouseButton::kRight, MouseButtonState::kUp}, false},
      {{TrayEventKind::kClick, MouseButton::kRight, MouseButtonState::kDown}, false},
      {{TrayEventKind::kClick, MouseButton::kMiddle, MouseButtonState::kUp}, false},
      {{TrayEventKind::kDoubleClick, MouseButton::kLeft, MouseButtonState::kUp}, false},
      {{TrayEventKind::kEnter, MouseButton::kLeft, MouseButtonState::kUp}, false},
      {{TrayEventKind::kMove, MouseButton::kLeft, MouseButtonState::kUp}, false},
      {{TrayEventKind::kLeave, MouseButton::kLeft, MouseButtonState::kUp}, false},
  };
  // Every rejected case differs from the accepted one in kind, button or state, so each of the
  // three has to be tested by the handler.
  for (const Case& c : cases) {
    Recorder recorder;
    on_tray_icon_event(recorder.actions(), c.event);
    EXPECT_EQ(recorder.calls.size(), c.toggles ? 1u : 0u)
        << int(c.event.kind) << " " << int(c.event.button) << " " << int(c.event.state);
  }
}

}  // namespace
}  // namespace kestrin
