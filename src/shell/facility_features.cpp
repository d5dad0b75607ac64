#include "shell/facility_features.h"

#include <utility>

#include "base/log.h"
#include "platform/autostart.h"
#include "shell/opener.h"
#include "shell/task_runtime.h"

namespace kestrin::shell {
namespace {

// A shell window as the window-state feature sees it: its own size, its outer position.
class WindowControl : public WindowStateControl {
 public:
  WindowControl(App& app, Window& window) : app_(app), window_(window) {}

  Result<WindowSnapshot> snapshot() override {
    auto position = window_.outer_position();
    if (!position) return std::move(position).take_error();
    auto size = window_.inner_size();
    if (!size) return std::move(size).take_error();
    WindowSnapshot snapshot;
    snapshot.geometry = {position->x, position->y, size->width, size->height};
    snapshot.maximized = window_.is_maximized().value_or(false);
    snapshot.minimized = window_.is_minimized().value_or(false);
    snapshot.decorated = window_.is_decorated().value_or(true);
    snapshot.fullscreen = window_.is_fullscreen().value_or(false);
    return snapshot;
  }
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override {
    return window_.set_inner_size({width, height});
  }
  Result<void> set_position(std::int32_t x, std::int32_t y) override {
    return window_.set_outer_position({x, y});
  }
  Result<void> set_maximized(bool maximized) override { return window_.set_maximized(maximized); }
  Result<void> set_decorated(bool decorated) override { return window_.set_decorations(decorated); }
  Result<void> set_fullscreen(bool fullscreen) override {
    return window_.set_fullscreen(fullscreen);
  }
  std::vector<PixelRect> monitors() override {
    std::vector<PixelRect> areas;
    if (auto monitors = app_.monitors()) {
      for (const Monitor& m : *monitors) {
        areas.push_back(
            {m.area.position.x, m.area.position.y, m.area.size.width, m.area.size.height});
      }
    }
    return areas;
  }

 private:
  App& app_;
  Window& window_;
};

class WindowStateFeature : public Feature {
 public:
  WindowStateFeature(WindowStateStore::Options options, std::optional<std::filesystem::path> folder)
      : store_(std::move(options)), folder_(std::move(folder)) {}

  std::string_view name() const override { return "window-state"; }

  Result<void> start(App& /*app*/) override {
    if (folder_) ignore_failure(store_.load(*folder_));  // a missing or bad file restores nothing
    return {};
  }

  void window_created(App& app, Window& window) override {
    if (store_.is_excluded(window.label())) return;
    WindowControl control(app, window);
    ignore_failure(store_.restore(window.label(), control));
    labels_.push_back(window.label());
    ignore_failure(window.add_event_listener([this, &app, &window](WindowEvent& event) {
      switch (event.kind()) {
        case WindowEventKind::kMoved:
        case WindowEventKind::kResized:
        case WindowEventKind::kMinimized:
        case WindowEventKind::kRestored: {
          WindowControl control(app, window);
          ignore_failure(store_.follow(window.label(), control));
          break;
        }
        default:
          break;
      }
    }));
  }

  void exiting(App& app) override {
    if (!folder_) return;
    for (const std::string& label : labels_) {
      if (auto window = app.window(label)) {
        WindowControl control(app, *window);
        ignore_failure(store_.follow(label, control));
      }
    }
    ignore_failure(store_.save(*folder_));
  }

 private:
  WindowStateStore store_;
  std::optional<std::filesystem::path> folder_;
  std::vector<std::string> labels_;
};

// Builds a facility when the shell starts and keeps it in the managed state.
template <class Facility, class Make>
class FacilityFeature : public Feature {
 public:
  FacilityFeature(std::string_view name, Make make) : name_(name), make_(std::move(make)) {}
  std::string_view name() const override { return name_; }
  Result<void> start(App& app) override {
    Result<std::unique_ptr<Facility>> facility = make_();
    if (!facility) return make_error(std::string(name_) + ": " + facility.error());
    app.managed().manage<Facility>(std::move(*facility));
    return {};
  }

 private:
  std::string_view name_;
  Make make_;
};

template <class Facility, class Make>
std::unique_ptr<Feature> facility_feature(std::string_view name, Make make) {
  return std::make_unique<FacilityFeature<Facility, Make>>(name, std::move(make));
}

class TaskRuntimeFeature : public Feature {
 public:
  std::string_view name() const override { return "task-runtime"; }
  Result<void> start(App& app) override {
    auto runtime = TaskRuntime::start();
    if (!runtime) return make_error("task runtime: " + runtime.error());
    runtime_ = runtime->get();
    app.managed().manage<TaskRuntime>(std::move(*runtime));
    return {};
  }
  void exiting(App& /*app*/) override {
    if (runtime_) runtime_->shutdown();
  }

 private:
  TaskRuntime* runtime_ = nullptr;
};

}  // namespace

std::unique_ptr<Feature> window_state_feature(WindowStateStore::Options options,
                                              std::optional<std::filesystem::path> folder) {
  return std::make_unique<WindowStateFeature>(std::move(options), std::move(folder));
}

std::unique_ptr<Feature> notifications_feature(DbusNotificationsOptions options) {
  return facility_feature<Notifications>(
      "notifications", [options = std::move(options)]() -> Result<std::unique_ptr<Notifications>> {
        return make_dbus_notifications(options);
      });
}

std::unique_ptr<Feature> opener_feature() {
  return facility_feature<Opener>(
      "opener", []() -> Result<std::unique_ptr<Opener>> { return make_gio_opener(); });
}

std::unique_ptr<Feature> autostart_feature(std::string identifier, std::string name,
                                           std::vector<std::string> arguments) {
  return facility_feature<platform::Autostart>(
      "autostart",
      [identifier = std::move(identifier), name = std::move(name),
       arguments = std::move(arguments)]() -> Result<std::unique_ptr<platform::Autostart>> {
        return platform::make_autostart(identifier, name, arguments);
      });
}

std::unique_ptr<Feature> task_runtime_feature() { return std::make_unique<TaskRuntimeFeature>(); }

}  // namespace kestrin::shell
