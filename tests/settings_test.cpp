#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/settings.h"
#include "base/files.h"
#include "temp_folder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

using test_support::read_all;
using test_support::write_all;

Settings make(bool close, bool enabled, std::string key) { return Settings{close, enabled, key}; }

TEST(Settings, LoadsEveryFileShape) {
  const Settings defaults = default_settings();
  struct Case {
    std::string file;
    Settings expect;
  };
  const Case cases[] = {
      {R"({"pttKey":"KeyF"})", make(true, false, "KeyF")},
      {R"({"closeToTray":false,"pttEnabled":true,"pttKey":""})", make(false, true, "")},
      {"[false]", make(false, false, "Backquote")},
      {"[]", defaults},
      {R"([false,true,"KeyQ"])", make(false, true, "KeyQ")},
      {R"([false,true,"KeyQ",1])", defaults},  // a fourth element
      {R"([false,1])", defaults},
      {R"({"closeToTray":false,"pttEnabled":1})", defaults},  // one bad field spoils all
      {R"({"closeToTray":false,"pttKey":null})", defaults},
      {R"({"closeToTray":false,"closeToTray":false})", defaults},  // a known key twice
      {R"({"closeToTray":false,"x":1,"x":[{"y":[[]]}]})", make(false, false, "Backquote")},
      {"\xEF\xBB\xBF{\"closeToTray\":false}", defaults},
      {R"({"closeToTray":false}{})", defaults},
      {R"({"closeToTray":false} x)", defaults},
      {"{\"closeToTray\":false} \r\n\t ", make(false, false, "Backquote")},
      {R"({"closetotray":false,"PTTKEY":"KeyA"})", defaults},  // case differs: other keys
      {R"({"closeToTray":false,})", defaults},
      {"{\"pttKey\":\"\xC3\"}", defaults},  // not UTF-8
      {"", defaults},
      {"null", defaults},
      {"true", defaults},
      {"\"KeyF\"", defaults},
      {"42", defaults},
      {"{\"closeToTray\": false, \"pttKey\": \"Ke", defaults},  // cut short mid-write
  };
  for (const Case& c : cases) {
    TempFolder folder;
    write_all(folder.path() / "desktop-settings.json", c.file);
    EXPECT_EQ(load_settings(folder.path()), c.expect) << c.file;
  }
}

TEST(Settings, MissingFolderOrFileGivesDefaults) {
  EXPECT_EQ(load_settings(std::nullopt), default_settings());
  TempFolder folder;
  EXPECT_EQ(load_settings(folder.path()), default_settings());
  fs::create_directory(folder.path() / "desktop-settings.json");  // a folder, not a file
  EXPECT_EQ(load_settings(folder.path()), default_settings());
  save_settings(std::nullopt, default_settings());  // nothing to write to, nothing happens
}

TEST(Settings, WritesTheFiveLineFormByteForByte) {
  const fs::path golden = fs::path(KESTRIN_TEST_SOURCE_DIR) / "golden";
  EXPECT_EQ(settings_file_text(default_settings()), read_all(golden / "settings_default.json"));
  const Settings escaped = make(false, true,
                                "a\"b\\c\nd\te\x01"
                                "f\x1f\xC3\xA9");
  EXPECT_EQ(settings_file_text(escaped), read_all(golden / "settings_escaped.json"));
}

TEST(Settings, SaveRoundTripsAndDropsOtherKeys) {
  TempFolder folder;
  const fs::path dir = folder.path() / "nested" / "com.kestrin.desktop";
  fs::create_directories(dir);
  write_all(dir / "desktop-settings.json", R"({"closeToTray":true,"extra":1})");
  const Settings changed = make(false, true, "quote\" and\nline");
  save_settings(dir, changed);
  EXPECT_EQ(load_settings(dir), changed);
  EXPECT_EQ(read_all(dir / "desktop-settings.json"), settings_file_text(changed));
  // Only the settings file is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  const fs::path created = folder.path() / "a" / "b";
  save_settings(created, changed);  // creates missing folders
  EXPECT_EQ(load_settings(created), changed);
}

// A save whose file the next start could not read back keeps the old file.
TEST(Settings, SaveNeverWritesAFileThatWouldNotReadBack) {
  TempFolder folder;
  const fs::path file = folder.path() / "desktop-settings.json";
  const Settings old_settings = make(false, true, "KeyO");
  save_settings(folder.path(), old_settings);
  const std::string old_text = read_all(file);

  // The largest key whose file is exactly at the read limit still goes through.
  const std::size_t limit = 1 << 20;
  const std::size_t fitting = limit - settings_file_text(make(true, true, "")).size();
  const Settings largest = make(true, true, std::string(fitting, 'K'));
  ASSERT_EQ(settings_file_text(largest).size(), limit);
  save_settings(folder.path(), largest);
  EXPECT_EQ(load_settings(folder.path()), largest);
  save_settings(folder.path(), old_settings);

  const Settings refused[] = {
      make(true, true, std::string(fitting + 1, 'K')),
      make(true, true, std::string(1'100'000, 'K')),
      make(true, true, std::string(fitting / 6 + 1, '\x01')),  // each byte becomes \u0001
      make(true, true, "Key\xC3"),                             // would read back as U+FFFD
  };
  for (const Settings& settings : refused) {
    SCOPED_TRACE(settings.pttKey.substr(0, 8));
    save_settings(folder.path(), settings);
    EXPECT_EQ(read_all(file), old_text);
    EXPECT_EQ(load_settings(folder.path()), old_settings);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(Settings, UnwritableFolderIsIgnored) {
  TempFolder folder;
  write_all(folder.path() / "blocker", "a file where a folder should be");
  save_settings(folder.path() / "blocker" / "app", make(false, true, "KeyA"));
  EXPECT_EQ(load_settings(folder.path() / "blocker" / "app"), default_settings());
}

// A save killed at any moment leaves either the old settings or the new ones.
TEST(Settings, KilledSaveNeverLosesTheOldSettings) {
  TempFolder folder;
  const Settings old_settings = make(false, true, "KeyO");
  const Settings new_settings = make(true, false, std::string(2000, 'N'));
  save_settings(folder.path(), old_settings);
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        save_settings(folder.path(), new_settings);
        save_settings(folder.path(), old_settings);
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 3000)(random));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const Settings now = load_settings(folder.path());
    EXPECT_TRUE(now == old_settings || now == new_settings) << "round " << round;
  }
}

TEST(Files, ReadFileRefusesOversizedFiles) {
  TempFolder folder;
  write_all(folder.path() / "f", std::string(100, 'x'));
  EXPECT_TRUE(read_file(folder.path() / "f", 100).ok());
  EXPECT_FALSE(read_file(folder.path() / "f", 99).ok());
  EXPECT_FALSE(read_file(folder.path() / "missing", 99).ok());
}

}  // namespace
}  // namespace kestrin
