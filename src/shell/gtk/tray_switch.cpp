// The desktop's tray, whichever kind it has: the StatusNotifierItem while a
// StatusNotifierWatcher is on the session bus, else the XEmbed icon, switching as watchers come
// and go. Both show the same menu, and both follow its items' text changes.
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "shell/app.h"
#include "shell/gtk/app.h"
#include "shell/gtk/tray_sni.h"
#include "shell/gtk/tray_xembed.h"
#include "shell/tray.h"

namespace kestrin::shell::gtk {
namespace {

class SwitchingTray final : public TrayIcon, public std::enable_shared_from_this<SwitchingTray> {
 public:
  SwitchingTray(GtkApp& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {}

  ~SwitchingTray() override {
    for (const MenuEntry& entry : options_.menu.entries) {
      if (const auto* item = std::get_if<std::shared_ptr<TextMenuItem>>(&entry)) {
        (*item)->set_changed_listener(nullptr);
      }
    }
  }

  const std::string& id() const override { return options_.id; }

  Result<void> start() {
    const std::weak_ptr<SwitchingTray> weak = weak_from_this();
    for (std::size_t index = 0; index < options_.menu.entries.size(); ++index) {
      if (const auto* item =
              std::get_if<std::shared_ptr<TextMenuItem>>(&options_.menu.entries[index])) {
        GtkApp& app = app_;
        (*item)->set_changed_listener([&app, weak, index] {
          ignore_failure(app.post([weak, index] {
            if (auto tray = weak.lock()) tray->item_changed(index);
          }));
        });
      }
    }
    auto sni = build_sni_tray(app_, options_, [weak](bool present) {
      if (auto tray = weak.lock()) tray->watcher_changed(present);
    });
    if (sni) {
      sni_ = std::move(*sni);
      return {};
    }
    // No session bus to speak of: the XEmbed tray is all there is.
    if (!xembed_tray_possible()) return std::move(sni).take_error();
    watcher_changed(false);
    return {};
  }

 private:
  void watcher_changed(bool present) {
    if (present) {
      if (xembed_) xembed_->set_shown(false);
      return;
    }
    // Built only once needed, so that a desktop with a watcher never sees it dock.
    if (!xembed_) {
      if (!xembed_tray_possible()) return;
      xembed_ = build_xembed_tray(app_, options_);
    }
    xembed_->set_shown(true);
  }

  void item_changed(std::size_t index) {
    if (sni_) sni_->item_changed(index);
    if (xembed_) xembed_->item_changed(index);
  }

  GtkApp& app_;
  TrayIconOptions options_;
  std::shared_ptr<MenuTray> sni_;
  std::shared_ptr<XembedTray> xembed_;
};

}  // namespace
}  // namespace kestrin::shell::gtk

namespace kestrin::shell {

Result<std::shared_ptr<TrayIcon>> build_platform_tray_icon(App& app, TrayIconOptions options) {
  auto* gtk_app = dynamic_cast<gtk::GtkApp*>(&app);
  if (!gtk_app) return make_error("tray: not the GTK shell");
  auto tray = std::make_shared<gtk::SwitchingTray>(*gtk_app, std::move(options));
  if (auto started = tray->start(); !started) return std::move(started).take_error();
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

}  // namespace kestrin::shell
