#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "fixture.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

using std::chrono::milliseconds;

WindowOptions page_window(std::string label, std::string url = "index.html") {
  WindowOptions options;
  options.label = std::move(label);
  options.title = "Kestrin test";
  options.inner_size = {480, 320};
  options.url = std::move(url);
  return options;
}

bool saw(const std::vector<WindowEventKind>& events, WindowEventKind kind) {
  return std::find(events.begin(), events.end(), kind) != events.end();
}

using WindowTest = ShellTest;

TEST_F(WindowTest, HiddenWindowLoadsItsPageAndShowsWhenAsked) {
  auto options = page_window("main");
  options.visible = false;
  options.dark_theme = true;
  auto window = open(options);
  ASSERT_TRUE(window);
  std::vector<WindowEventKind> events;
  ASSERT_TRUE(window->add_event_listener([&](WindowEvent& e) { events.push_back(e.kind()); }).ok());

  EXPECT_EQ(window->is_visible().value_or(true), false);
  EXPECT_EQ(window->webview().url().value_or(""), "kestrin-app://localhost/index.html");
  EXPECT_EQ(evaluate(*window, "return document.title"), "index");
  EXPECT_EQ(evaluate(*window, "return String(matchMedia('(prefers-color-scheme: dark)').matches)"),
            "true");
  auto handle = window->native_handle();
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_NE(*handle, 0u);
  EXPECT_EQ(app_->window("main"), window);

  ASSERT_TRUE(window->show().ok());
  EXPECT_TRUE(run_until([&] {
    return gtk_widget_get_mapped(GTK_WIDGET(gtk::native_window(*window))) &&
           saw(events, WindowEventKind::kShown);
  }));
  EXPECT_EQ(window->is_visible().value_or(false), true);
  EXPECT_EQ(window->is_minimized().value_or(true), false);
  EXPECT_EQ(window->native_handle().value_or(0), *handle);

  ASSERT_TRUE(window->hide().ok());
  EXPECT_TRUE(saw(events, WindowEventKind::kHidden));
  EXPECT_EQ(window->is_visible().value_or(true), false);
}

TEST_F(WindowTest, MinimiseAndRestoreAreReportedAlsoAsResized) {
  auto window = open(page_window("main"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(
      run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::native_window(*window))); }));
  std::vector<WindowEventKind> events;
  ASSERT_TRUE(window->add_event_listener([&](WindowEvent& e) { events.push_back(e.kind()); }).ok());

  gtk_window_iconify(gtk::native_window(*window));
  ASSERT_TRUE(run_until([&] { return window->is_minimized().value_or(false); }));
  ASSERT_TRUE(run_until([&] { return saw(events, WindowEventKind::kResized); }));
  EXPECT_TRUE(saw(events, WindowEventKind::kMinimized));
  EXPECT_EQ(window->is_visible().value_or(false), true);  // minimised still counts as visible

  events.clear();
  ASSERT_TRUE(window->unminimize().ok());
  ASSERT_TRUE(run_until([&] { return saw(events, WindowEventKind::kRestored); }));
  EXPECT_EQ(window->is_minimized().value_or(true), false);
  EXPECT_TRUE(saw(events, WindowEventKind::kResized));
}

TEST_F(WindowTest, GeometryRoundTripsInPhysicalPixels) {
  auto window = open(page_window("main"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(
      run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::native_window(*window))); }));

  const PhysicalSize size{640, 400};
  const PhysicalPosition position{210, 140};
  ASSERT_TRUE(window->set_inner_size(size).ok());
  ASSERT_TRUE(window->set_outer_position(position).ok());
  EXPECT_TRUE(run_until([&] {
    return window->inner_size().value_or(PhysicalSize{}) == size &&
           window->outer_position().value_or(PhysicalPosition{}) == position;
  })) << "inner "
      << window->inner_size()->width << "x" << window->inner_size()->height << " at "
      << window->outer_position()->x << "," << window->outer_position()->y;

  // The frame of the window manager surrounds the page.
  const auto outer = window->outer_size();
  ASSERT_TRUE(outer);
  EXPECT_GE(outer->width, size.width);
  EXPECT_GE(outer->height, size.height);
  EXPECT_EQ(window->scale_factor().value_or(0), 1.0);

  // Xvfb's one screen is the only monitor and the primary one.
  auto monitors = app_->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_GT(monitors->front().area.size.width, 0u);
  auto primary = app_->primary_monitor();
  ASSERT_TRUE(primary && primary->has_value());
  EXPECT_EQ((*primary)->id, monitors->front().id);
  EXPECT_EQ((*primary)->area, monitors->front().area);
  auto current = window->current_monitor();
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ((*current)->id, monitors->front().id);
}

TEST_F(WindowTest, CloseRequestCanBePreventedAndOtherwiseDestroysTheWindow) {
  auto window = open(page_window("main"));
  ASSERT_TRUE(window);
  bool prevent = true;
  std::vector<WindowEventKind> events;
  ASSERT_TRUE(window
                  ->add_event_listener([&](WindowEvent& event) {
                    events.push_back(event.kind());
                    if (event.kind() == WindowEventKind::kCloseRequested && prevent) {
                      event.prevent_close();
                    }
                  })
                  .ok());

  gtk_window_close(gtk::native_window(*window));
  ASSERT_TRUE(run_until([&] { return saw(events, WindowEventKind::kCloseRequested); }));
  run_for(milliseconds(100));
  EXPECT_FALSE(saw(events, WindowEventKind::kDestroyed));
  EXPECT_EQ(app_->window("main"), window);
  EXPECT_TRUE(window->is_visible().value_or(false));

  prevent = false;
  gtk_window_close(gtk::native_window(*window));
  ASSERT_TRUE(run_until([&] { return saw(events, WindowEventKind::kDestroyed); }));
  EXPECT_EQ(app_->window("main"), nullptr);
  const auto gone = window->is_visible();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window `main`: the window was destroyed");
  EXPECT_FALSE(window->webview().navigate("index.html"));
}

TEST_F(WindowTest, LabelsAreUniqueAndBadUrlsRefused) {
  auto window = open(page_window("main"));
  ASSERT_TRUE(window);
  auto again = app_->create_window(page_window("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled `main` already exists");
  auto bad = app_->create_window(page_window("other", "https://exa mple.com/"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(app_->window("other"), nullptr);
}

}  // namespace
}  // namespace kestrin::shell::testing
