/*
 * Checks how the two do-not-disturb sources are merged, and how the desktop's answer follows its
 * banner setting. The first test feeds fixed answers and errors to the merge. The second writes
 * the real settings key and reads it back through the platform query, and it skips itself when the
 * schema or the in-memory backend is not there.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/notification_state.h"
#include "toast/popups_window.h"

namespace kestrin::toast {
namespace {

TEST(DoNotDisturbTest, EitherSourceSayingQuietWinsAndNoAnswerNeedsBoth) {
  struct Case {
    Result<bool> server, desktop;
    std::optional<bool> expected;  // none: no answer
  };
  const Case cases[] = {
      {true, false, true},
      {false, true, true},
      {make_error("a"), true, true},
      {true, make_error("b"), true},
      {false, false, false},
      {make_error("a"), false, false},
      {false, make_error("b"), false},
      {make_error("a"), make_error("b"), std::nullopt},
  };
  for (const Case& c : cases) {
    // One yes is enough even beside an error, and one no is enough when the other source fails.
    // Only two errors give an error, with both texts joined in order.
    auto combined = combine_do_not_disturb(c.server, c.desktop);
    if (c.expected) {
      ASSERT_TRUE(combined) << combined.error();
      EXPECT_EQ(*combined, *c.expected);
    } else {
      ASSERT_FALSE(combined);
      EXPECT_EQ(combined.error(), "a; b");
    }
  }
}

TEST(DoNotDisturbTest, DesktopSettingIsTheBannersSwitch) {
  // Only ever against an in-memory store: never the user's own settings.
  setenv("GSETTINGS_BACKEND", "memory", 0);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE)
             : nullptr;
  // g_settings_new aborts the process on a schema that is not installed, so the lookup comes
  // first. Without the schema the query must answer with an error.
  if (!schema) {
    EXPECT_FALSE(platform::desktop_do_not_disturb());
    GTEST_SKIP() << "no desktop notification settings installed";
  }
  g_settings_schema_unref(schema);

  GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
  GObject* backend = nullptr;
  g_object_get(settings, "backend", &backend, nullptr);
  const std::string backend_type = backend ? G_OBJECT_TYPE_NAME(backend) : "none";
  if (backend) g_object_unref(backend);
  // The setenv above does not replace a value already set, so the backend really in use is checked
  // before anything is written.
  if (backend_type != "GMemorySettingsBackend") {
    g_object_unref(settings);
    GTEST_SKIP() << "settings backend " << backend_type;
  }
  for (bool banners : {false, true}) {
    ASSERT_TRUE(g_settings_set_boolean(settings, "show-banners", banners));
    auto quiet = platform::desktop_do_not_disturb();
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(*quiet, !banners);
  }
  g_object_unref(settings);
}

}  // namespace
}  // namespace kestrin::toast
