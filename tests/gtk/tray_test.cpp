// The tray over a real session bus: a StatusNotifierWatcher of the test's own sees the item
// register, then the test acts as the desktop's tray host: it reads the item and its menu,
// clicks the icon and the items, and watches an item's text change. Also the hand-over of a
// second start through the single-instance feature to the deep-link handling.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "../fake_shell.h"
#include "app/deep_links.h"
#include "app/tray.h"
#include "app/visibility.h"
#include "app/web_app.h"
#include "context/window_icon.h"
#include "desktop_side.h"
#include "fixture.h"
#include "platform/single_instance.h"
#include "shell/deep_link.h"
#include "shell/gtk/app.h"
#include "shell/single_instance.h"
#include "updater/upd.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::FakeAppWithMainWindow;
using kestrin::testing::window_steps;

context::AppContext tray_context(bool with_icon) {
  context::AppContext context;
  context.config.product_name = "Kestrin";
  context.config.version = "0.4.1";
  context.config.identifier = "com.kestrin.desktop.tray-test";
  context.config.plugins.emplace_back(
      "deep-link", nlohmann::ordered_json{{"desktop", {{"schemes", {"kestrin"}}}}});
  if (with_icon) {
    auto icon = context::load_icon_at_size(context::embedded_icon_images(), 32);
    if (icon) context.default_window_icon = std::move(*icon);
  }
  return context;
}

class TrayTest : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }

  void build(bool with_icon, std::vector<std::unique_ptr<Feature>> features = {},
             std::vector<std::string> args = {"kestrin"}) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    AppBuilder builder;
    builder.args(int(argv.size()), argv.data());
    for (auto& feature : features) builder.feature(std::move(feature));
    auto built = builder.build(tray_context(with_icon));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->managed().manage(std::make_unique<Upd>());
  }

  void TearDown() override {
    watcher_.reset();
    ShellTest::TearDown();
  }

  // The desktop's side: a tray host of its own, answered while the loop runs.
  void start_watcher() {
    watcher_ = std::make_unique<TrayWatcher>(
        [this](const std::function<bool()>& done) { return run_until(done, 10s); });
    ASSERT_TRUE(watcher_->ok());
  }

  std::optional<int> exit_requested() { return static_cast<gtk::GtkApp&>(*app_).exit_requested(); }

  std::unique_ptr<TrayWatcher> watcher_;
  // The program's tray actions, with the toggles going to host_'s main window.
  TrayActions tray_actions(std::function<void()> on_update) {
    TrayActions actions = shell_tray_actions(*app_, std::move(on_update));
    actions.toggle_main_window = [this] { kestrin::toggle_main_window(host_); };
    return actions;
  }

  FakeAppWithMainWindow host_;
};

TEST_F(TrayTest, TheItemAppearsWithItsMenuAndAnswersClicks) {
  build(true);
  start_watcher();
  int updates = 0;
  ASSERT_TRUE(create_tray(*app_, tray_actions([&] { ++updates; })));
  ASSERT_TRUE(run_until([&] { return !watcher_->item_service().empty(); }))
      << "the item never registered";

  GVariant* tooltip = watcher_->item_property("ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Kestrin");
  g_variant_unref(tooltip);
  GVariant* pixmaps = watcher_->item_property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(g_variant_get_size(bytes), 32u * 32u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* is_menu = watcher_->item_property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  EXPECT_EQ(watcher_->menu_rows(),
            (std::vector<TrayWatcher::MenuRow>{{1, "standard", "Kestrin v0.4.1", false},
                                               {2, "separator", "", true},
                                               {3, "standard", "Show / hide Kestrin", true},
                                               {4, "standard", "Check for updates", true},
                                               {5, "standard", "Quit", true}}));

  // The icon's click and the show item both toggle; the version line does nothing.
  EXPECT_TRUE(watcher_->activate());
  EXPECT_TRUE(*host_.main.visible);
  EXPECT_TRUE(watcher_->click_item(3));
  EXPECT_FALSE(*host_.main.visible);
  EXPECT_TRUE(watcher_->click_item(1));
  EXPECT_FALSE(*host_.main.visible);
  EXPECT_TRUE(watcher_->click_item(4));
  EXPECT_EQ(updates, 1);

  // The updater renames its item from another thread; the host hears of it.
  std::shared_ptr<MenuItem> item = *app_->managed().state<Upd>().tray_item.lock();
  ASSERT_TRUE(item);
  std::thread renamer([item] { (void)item->set_text("Restart to update to v0.5.0"); });
  renamer.join();
  ASSERT_TRUE(run_until([&] { return watcher_->property_signals() > 0; }));
  EXPECT_EQ(watcher_->menu_rows()[3].label, "Restart to update to v0.5.0");

  // Quit while the window is hidden.
  ASSERT_FALSE(exit_requested());
  EXPECT_TRUE(watcher_->click_item(5));
  EXPECT_EQ(exit_requested(), 0);
}

TEST_F(TrayTest, ABuildWithoutAnIconStopsAtTheTray) {
  build(false);
  EXPECT_THROW((void)create_tray(*app_, tray_actions([] {})), FatalError);
  // The update item was handed to the updater before the icon was needed.
  EXPECT_TRUE(*app_->managed().state<Upd>().tray_item.lock());
}

class HandoverTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    if (IsSkipped()) return;
    runtime_ =
        std::filesystem::temp_directory_path() / ("kestrin-handover-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    saved_runtime_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    TrayTest::TearDown();
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }

  // A second start of the program, as its own process.
  int start_second(std::vector<std::string> args) {
    const std::string message = encode_handoff({std::move(args), "/"});
    const std::filesystem::path folder = runtime_ / "com.kestrin.desktop.tray-test";
    const pid_t child = fork();
    if (child == 0) {
      auto claimed = platform::claim_instance(folder, message);
      _exit(claimed && std::holds_alternative<platform::HandedOver>(*claimed) ? 0 : 1);
    }
    int status = 0;
    // The primary answers from its own thread, so the loop need not run meanwhile.
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path runtime_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(HandoverTest, ASecondStartHandsItsLinkToTheRunningInstance) {
  std::vector<std::unique_ptr<Feature>> features;
  features.push_back(single_instance_feature(
      "com.kestrin.desktop.tray-test",
      [this](App& app, const std::vector<std::string>& args, const std::string&) {
        on_second_instance(app.managed().try_state<DeepLinks>(), &host_, args);
      }));
  features.push_back(deep_link_feature());
  build(true, std::move(features));
  register_deep_links(*app_);
  app_->managed().state<DeepLinks>().on_open_url(
      [this](std::string_view payload) { on_deep_link(host_, payload); });
  // The scheme's handler went into this test's own folders.
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                              "applications/com.kestrin.desktop.tray-test-handler.desktop"));

  EXPECT_EQ(start_second({"/usr/bin/kestrin", "kestrin://join/AbC123"}), 0);
  ASSERT_TRUE(run_until([&] { return window_steps(host_.log).size() >= 5; }));
  EXPECT_EQ(window_steps(host_.log),
            (std::vector<std::string>{"navigate " + WEB_APP_ROOT + "#join/AbC123", "show", "focus",
                                      "show", "focus"}));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/usr/bin/kestrin"}, {"/usr/bin/kestrin", "--minimized"}}) {
    host_.log.clear();
    EXPECT_EQ(start_second(args), 0);
    ASSERT_TRUE(run_until([&] { return window_steps(host_.log).size() >= 2; }));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(window_steps(host_.log), (std::vector<std::string>{"show", "focus"}));
  }
}

TEST_F(HandoverTest, TheStartLinkDecidesTheStartUrl) {
  std::vector<std::unique_ptr<Feature>> features;
  features.push_back(deep_link_feature());
  build(true, std::move(features), {"kestrin", "kestrin://invite/Zz9"});
  EXPECT_EQ(choose_start_url(*app_), WEB_APP_ROOT + "#join/Zz9");
}

}  // namespace
}  // namespace kestrin::shell::testing
