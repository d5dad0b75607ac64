// What the desktop finds of the program after a start: its entries as the desktop's own tools
// read them, its URL scheme's handler as GIO lists it, and its icon in the hicolor theme.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "context/identity.h"
#include "context/window_icon.h"
#include "platform/linux/deep_link_xdg.h"
#include "platform/linux/xdg_autostart.h"
#include "shell/deep_link.h"
#include "temp_folder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::ScopedEnv;
using test_support::TempFolder;

struct Run {
  int status = -1;
  std::string out;
};

// A tool of the desktop with the test's environment; nullopt when it is not installed.
std::optional<Run> run_tool(const std::vector<std::string>& args) {
  gchar* found = g_find_program_in_path(args[0].c_str());
  if (!found) return std::nullopt;
  g_free(found);
  std::vector<gchar*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  Run run;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &run.status, &error)) {
    ADD_FAILURE() << args[0] << ": " << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  run.out = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  return run;
}

void expect_valid_entry(const fs::path& entry) {
  auto validated = run_tool({"desktop-file-validate", entry.string()});
  if (!validated) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_EQ(validated->status, 0) << entry << ":\n" << validated->out;
  EXPECT_EQ(validated->out, "") << entry;
}

class DesktopIntegration : public ::testing::Test {
 protected:
  TempFolder home_;
  const fs::path data_ = home_.path() / "data";
  const fs::path config_ = home_.path() / "config";
  ScopedEnv data_env_{"XDG_DATA_HOME", data_.string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.string()};
  ScopedEnv language_{"LC_ALL", "C.UTF-8"};

  platform::XdgSchemeHandler register_program() {
    auto handler =
        platform::XdgSchemeHandler::for_this_program(identity::kIdentifier, identity::kProductName);
    EXPECT_TRUE(handler) << handler.error();
    if (!handler) return {};
    auto registered = handler->register_schemes({"kestrin"});
    EXPECT_TRUE(registered) << registered.error();
    return *handler;
  }
};

TEST_F(DesktopIntegration, EveryEntryWrittenIsValid) {
  const auto handler = register_program();
  expect_valid_entry(handler.applications_folder / handler.desktop_id);

  auto autostart = platform::XdgAutostart::for_this_program(
      std::string(identity::kIdentifier), std::string(identity::kProductName), {"--minimized"});
  ASSERT_TRUE(autostart) << autostart.error();
  ASSERT_TRUE((*autostart)->enable());
  expect_valid_entry((*autostart)->entry_path());
}

TEST_F(DesktopIntegration, GioListsTheHandlerAsDefaultAndRegistered) {
  const auto handler = register_program();
  auto listed = run_tool({"gio", "mime", "x-scheme-handler/kestrin"});
  if (!listed) GTEST_SKIP() << "gio is not installed";
  gchar* refresher = g_find_program_in_path("update-desktop-database");
  if (!refresher) GTEST_SKIP() << "update-desktop-database is not installed";
  g_free(refresher);
  ASSERT_EQ(listed->status, 0) << listed->out;
  const std::string id = handler.desktop_id;
  EXPECT_NE(listed->out.find("Default application for “x-scheme-handler/kestrin”: " + id),
            std::string::npos)
      << listed->out;
  const auto registered = listed->out.find("Registered applications:\n\t" + id);
  EXPECT_NE(registered, std::string::npos) << listed->out;
}

TEST_F(DesktopIntegration, TheIconNameResolvesInTheHicolorTheme) {
  const auto images = context::embedded_icon_images();
  if (images.empty()) GTEST_SKIP() << "a build without the icon";
  const auto handler = register_program();
  const fs::path hicolor = data_ / "icons/hicolor";
  auto file_of = [&](std::uint32_t size) {
    const std::string side = std::to_string(size);
    return hicolor / (side + "x" + side) / "apps" / (std::string(identity::kIdentifier) + ".png");
  };
  for (const auto& image : images) {
    EXPECT_EQ(read_all(file_of(image.size)),
              std::string(reinterpret_cast<const char*>(image.png.data()), image.png.size()));
  }

  // Through GTK, as a desktop finds it: the user's hicolor folder has no index.theme of its
  // own and is read with the system's hicolor theme (the user's real folders are left out).
  EXPECT_FALSE(fs::exists(hicolor / "index.theme"));
  std::vector<std::string> folders = {(data_ / "icons").string()};
  bool system_theme = false;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    folders.push_back((fs::path(*dir) / "icons").string());
    system_theme = system_theme || fs::exists(fs::path(*dir) / "icons/hicolor/index.theme");
  }
  if (!system_theme) GTEST_SKIP() << "no hicolor theme installed";
  std::vector<const gchar*> path;
  for (const auto& folder : folders) path.push_back(folder.c_str());
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_search_path(theme, path.data(), static_cast<gint>(path.size()));
  for (const auto& image : images) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(
        theme, identity::kIdentifier.data(), static_cast<gint>(image.size), GTK_ICON_LOOKUP_NO_SVG);
    ASSERT_NE(info, nullptr) << image.size;
    EXPECT_EQ(gtk_icon_info_get_filename(info), file_of(image.size).string());
    g_object_unref(info);
  }
  g_object_unref(theme);

  // An image that differs from the program's is put right at the next start; one that is
  // right is left as it was.
  const fs::path damaged = file_of(images.front().size);
  const fs::path kept = file_of(images.back().size);
  ASSERT_TRUE(replace_file(damaged, "not a png"));
  const auto kept_time = fs::last_write_time(kept);
  register_program();
  EXPECT_EQ(read_all(damaged).size(), images.front().png.size());
  EXPECT_EQ(fs::last_write_time(kept), kept_time);
}

}  // namespace
}  // namespace kestrin
