#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/image.h"
#include "base/result.h"
#include "shell/menu.h"

namespace kestrin::shell {

class App;

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kDown, kUp };

// One event of the tray icon; button and state matter for clicks only.
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
};

struct TrayIconOptions {
  std::string id;
  RgbaImage icon;
  std::string title;  // the program's name, for lists of tray items
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;  // off: the menu opens on a right click
  // Both called on the main thread: the chosen item's id, and every event of the icon.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
};

// Builds the icon in the desktop's tray (on the main thread, from any thread). The shell
// keeps it, its menu and its items until the process ends. An error for an empty icon or a
// tray that cannot be set up at all; a desktop without a tray yet is not an error, the icon
// appears once one starts.
Result<void> build_tray_icon(App& app, TrayIconOptions options);

// The platform's tray (src/shell/gtk), on the main thread.
Result<std::shared_ptr<TrayIcon>> build_platform_tray_icon(App& app, TrayIconOptions options);

}  // namespace kestrin::shell
