#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

WebKitCookieManager* cookies_of(App& app) {
  return webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(gtk::native_web_context(app)));
}

using WebDataTest = ShellTest;

// A sign-in outlives the run: cookies go to a file in a folder of the user's alone.
TEST_F(WebDataTest, CookiesOutliveTheApplication) {
  SoupCookie* cookie = soup_cookie_new("session", "kept", "app.example.com", "/", 3600);
  soup_cookie_set_secure(cookie, TRUE);
  bool added = false;
  webkit_cookie_manager_add_cookie(
      cookies_of(*app_), cookie, nullptr,
      [](GObject* manager, GAsyncResult* result, gpointer data) {
        *static_cast<bool*>(data) = webkit_cookie_manager_add_cookie_finish(
            WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
      },
      &added);
  soup_cookie_free(cookie);
  ASSERT_TRUE(run_until([&] { return added; }));

  TearDown();  // this application ends; the next one starts from the files
  SetUp();
  std::optional<std::string> found;
  webkit_cookie_manager_get_cookies(
      cookies_of(*app_), "https://app.example.com/", nullptr,
      [](GObject* manager, GAsyncResult* result, gpointer data) {
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager),
                                                               result, nullptr);
        std::string values;
        for (GList* node = list; node; node = node->next) {
          values += soup_cookie_get_value(static_cast<SoupCookie*>(node->data));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        *static_cast<std::optional<std::string>*>(data) = values;
      },
      &found);
  ASSERT_TRUE(run_until([&] { return found.has_value(); }));
  EXPECT_EQ(*found, "kept");

  struct stat info {};
  const auto folder =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.kestrin.desktop.test";
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder / "cookies.sqlite"));
}

}  // namespace
}  // namespace kestrin::shell::testing
