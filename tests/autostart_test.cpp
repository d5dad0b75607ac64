/*
 * Checks that the login entry written to the autostart folder starts exactly the intended program,
 * and that enabling, reading and disabling agree about it. The tests build an XdgAutostart over a
 * temporary config folder, let it write or damage the entry, then look at the file itself. Where
 * the exact text matters it is compared as a string; where quoting matters the entry is parsed
 * back into arguments with GLib, independently of the code that wrote it.
 */
#include "platform/autostart.h"
#include "platform/desktop_entry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/xdg_autostart.h"
#include "temp_folder.h"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

using test_support::read_all;

// The command a desktop runs for the entry, read as GLib's desktop-entry launcher reads it:
// the key file's string unescaping, then the field codes (only "%%" can occur here), then the
// Exec quoting rules.
std::optional<std::vector<std::string>> command_of_entry(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> command;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      // Keeps the first percent sign of a pair and skips the second, so "100%%/x" becomes
      // "100%/x". A lone percent sign is kept as it is, so a path written without doubling is not
      // repaired here.
      for (const char* c = exec; *c; ++c) {
        expanded.push_back(*c);
        if (c[0] == '%' && c[1] == '%') ++c;
      }
      g_free(exec);
      gchar** argv = nullptr;
      // The shell quoting is undone last because it was applied first when writing. If parsing
      // fails, argv stays null and the result stays empty, which compares unequal to any expected
      // command.
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        command.emplace();
        for (gchar** arg = argv; *arg; ++arg) command->emplace_back(*arg);
        g_strfreev(argv);
      }
    }
  }
  g_key_file_free(file);
  return command;
}

XdgAutostart make_autostart(const fs::path& config, const fs::path& executable) {
  return XdgAutostart({"com.kestrin.desktop", "Kestrin", executable, {"--minimized"}, config});
}

TEST(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
  TempFolder config;
  const XdgAutostart autostart = make_autostart(config.path(), "/usr/bin/kestrin");
  // The suffix is added even though the id itself already ends in ".desktop".
  EXPECT_EQ(autostart.entry_path(), config.path() / "autostart" / "com.kestrin.desktop.desktop");

  auto enabled = autostart.is_enabled();
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_FALSE(*enabled);  // no autostart folder yet

  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(read_all(autostart.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Kestrin\nExec=/usr/bin/kestrin --minimized\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The fallback is the opposite of the expected value here and after disabling, so an error fails
  // the check instead of passing for an answer.
  EXPECT_TRUE(autostart.is_enabled().value_or(false));
  ASSERT_TRUE(autostart.enable().ok());  // again: rewritten, still one entry
  EXPECT_EQ(
      std::distance(fs::directory_iterator(config.path() / "autostart"), fs::directory_iterator()),
      1);

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_FALSE(autostart.is_enabled().value_or(true));
  EXPECT_TRUE(autostart.disable().ok());  // nothing to remove is fine
}

TEST(AutostartTest, EntryTheDesktopWasToldToSkipIsNotEnabled) {
  TempFolder config;
  const XdgAutostart autostart = make_autostart(config.path(), "/usr/bin/kestrin");
  ASSERT_TRUE(autostart.enable().ok());
  const std::string written = read_all(autostart.entry_path());
  // Each text replaces the whole file. The written entry ends with a newline inside its only
  // group, so an appended key belongs to that group unless a new group header comes first.
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {written + "Hidden=true\n", false},
      {written + "Hidden = true\n", false},
      {"[Desktop Entry]\nExec=kestrin\nX-GNOME-Autostart-enabled=false\n", false},
      {written + "Hidden=false\n", true},
      // Keys of another group do not count.
      {written + "[Desktop Action quit]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    std::ofstream(autostart.entry_path(), std::ios::trunc) << c.text;
    auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled) << c.text;
  }
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled().value_or(false));
}

TEST(AutostartTest, ProgramPathCannotChangeTheCommand) {
  TempFolder config;
  // Each path must come back as one unchanged first argument, through three layers of escaping:
  // key file, field codes and quoting. The backslash cases include one at the very end, where it
  // could otherwise swallow the closing quote.
  const std::string paths[] = {
      "/opt/Kestrin App/kestrin",       "/opt/a\"b/kestrin",
      "/home/u/$(touch pwned)/kestrin", "/home/u/`id`/kestrin",
      "/home/u/back\\slash/kestrin",    "/home/u/a\\$b\\\"c\\/kestrin\\",
      "/home/u/100%/%u %f/kestrin",     "/home/u/semi;colon|pipe&amp/kestrin",
      "/home/u/it's/~/kestrin",         "/home/u/new\nline\ttab/kestrin",
      "/home/u/ünïcødé/kestrin",
  };
  for (const std::string& path : paths) {
    const XdgAutostart autostart = make_autostart(config.path(), path);
    ASSERT_TRUE(autostart.enable().ok()) << path;
    EXPECT_EQ(command_of_entry(autostart.entry_path()),
              (std::vector<std::string>{path, "--minimized"}))
        << path << "\n"
        << read_all(autostart.entry_path());
  }
  // These results show the Exec quoting alone: a plain path stays bare, and a dollar sign inside
  // quotes gets one backslash. The key file's own escaping is not part of them. An empty argument
  // needs its pair of quotes, or it would vanish from the command line.
  EXPECT_EQ(quote_exec_argument("/usr/bin/kestrin"), "/usr/bin/kestrin");
  EXPECT_EQ(quote_exec_argument("/a b/$x"), R"("/a b/\$x")");
  EXPECT_EQ(quote_exec_argument(""), R"("")");
}

TEST(AutostartTest, FailuresAreTexts) {
  TempFolder config;
  // Not a command line of plain text, or not a path at all.
  for (const fs::path& executable : {fs::path("kestrin"), fs::path("/opt/\xff/kestrin")}) {
    // A relative path and a byte that is not valid UTF-8 are both refused before anything is
    // written, which the missing autostart folder confirms below.
    auto enabled = make_autostart(config.path(), executable).enable();
    ASSERT_FALSE(enabled.ok()) << executable;
    EXPECT_EQ(enabled.error().rfind("start at login: ", 0), 0u) << enabled.error();
  }
  EXPECT_FALSE(fs::exists(config.path() / "autostart"));

  // Joined to the folder, this id would name a file outside autostart, so reading and removing
  // must refuse it as well as writing.
  const XdgAutostart sneaky({"../evil", "Kestrin", "/usr/bin/kestrin", {}, config.path()});
  EXPECT_FALSE(sneaky.enable().ok());
  EXPECT_FALSE(sneaky.is_enabled().ok());
  EXPECT_FALSE(sneaky.disable().ok());

  // The autostart folder is a file: nothing can be written.
  std::ofstream(config.path() / "autostart") << "x";
  const XdgAutostart blocked = make_autostart(config.path(), "/usr/bin/kestrin");
  auto enabled = blocked.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(
      enabled.error().rfind(
          "start at login: create folder " + (config.path() / "autostart").string() + ": ", 0),
      0u)
      << enabled.error();
  // A file in place of the folder counts as having no entry: reading gives false and disabling
  // succeeds, although enabling fails.
  EXPECT_FALSE(blocked.is_enabled().value_or(true));
  EXPECT_TRUE(blocked.disable().ok());

  // The entry is a folder with something in it: it cannot be read or removed.
  fs::remove(config.path() / "autostart");
  // The child folder matters, since a plain remove call can delete an empty directory.
  fs::create_directories(blocked.entry_path() / "inside");
  auto read = blocked.is_enabled();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().rfind("start at login: read ", 0), 0u) << read.error();
  auto removed = blocked.disable();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(
      removed.error().rfind("start at login: remove " + blocked.entry_path().string() + ": ", 0),
      0u)
      << removed.error();
}

TEST(AutostartTest, ForThisProgramUsesItsOwnFileAndTheConfigFolder) {
  TempFolder config;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto autostart =
      XdgAutostart::for_this_program("com.kestrin.desktop", "Kestrin", {"--minimized"});
  // Restored before the first assertion, because a failed ASSERT leaves the function at once. The
  // entry is still expected in the temporary folder, so the location must be settled when the
  // object is made and not when enable() runs.
  if (previous) {
    setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(autostart.ok()) << autostart.error();
  ASSERT_TRUE((*autostart)->enable().ok());
  EXPECT_EQ(command_of_entry(config.path() / "autostart" / "com.kestrin.desktop.desktop"),
            (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--minimized"}));
}

}  // namespace
}  // namespace kestrin::platform
