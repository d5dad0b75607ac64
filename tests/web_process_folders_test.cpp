// The folders the program gives the web engine's sandboxed processes, settled first thing at
// start. Each case runs in a process of its own: it changes the process's environment.
#include "platform/web_process_folders.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string text = fs::path(path).lexically_normal().string();
  const std::string base = folder.lexically_normal().string();
  return text == base || (text.starts_with(base) && text[base.size()] == '/');
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

std::vector<fs::path> font_cache_folders() {
  std::vector<fs::path> folders;
  FcStrList* list = FcConfigGetCacheDirs(nullptr);
  while (FcChar8* folder = FcStrListNext(list)) {
    folders.emplace_back(reinterpret_cast<const char*>(folder));
  }
  FcStrListDone(list);
  return folders;
}

// Counts what is wrong and says it on standard error, for the test's exit code.
int failures = 0;
void check(bool good, const std::string& what) {
  if (good) return;
  ++failures;
  std::fprintf(stderr, "%s\n", what.c_str());
}

class WebProcessFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // The session as a desktop gives it: a home, its cache folder, nothing of Mesa's own.
  void start_session(bool runtime_folder) {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::unsetenv("MESA_SHADER_CACHE_DIR");
    ::unsetenv("MESA_GLSL_CACHE_DIR");
    if (runtime_folder) {
      fs::create_directories(home_.path() / "run");
      ::setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Each runs in a process of its own and ends it: exit code 0 when all holds.
  [[noreturn]] void confine_in_a_session(bool runtime_folder) {
    start_session(runtime_folder);
    confine_web_process_folders("com.kestrin.desktop");

    check(variable("XDG_CACHE_HOME") == web_.string(),
          "XDG_CACHE_HOME is " + variable("XDG_CACHE_HOME"));
    struct stat info {};
    check(
        ::lstat(web_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 0777) == 0700,
        "the web processes' folder is not a private folder");
    // The GL shader cache and the runtime folder are the program's own, elsewhere.
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "XDG_RUNTIME_DIR"}) {
      const std::string value = variable(name);
      check(value.starts_with('/') && !inside(value, web_), std::string(name) + " is " + value);
    }
    if (runtime_folder) {
      check(variable("XDG_RUNTIME_DIR") == (home_.path() / "run").string(),
            "the session's runtime folder was replaced");
    }
    // The program's fonts keep the user's cache; after a reload, no folder of the user's.
    const auto fonts = font_cache_folders();
    bool users_own = false;
    for (const fs::path& folder : fonts) {
      check(!inside(folder, web_), "font cache in " + folder.string());
      users_own = users_own || folder == cache_ / "fontconfig";
    }
    check(users_own, "the user's font cache is not the program's");
    FcInitReinitialize();
    for (const fs::path& folder : font_cache_folders()) {
      check(!inside(folder, home_.path()), "after a reload, font cache in " + folder.string());
    }

    // The programs it starts see the session as it was.
    const ChildEnvironment children;
    bool cache_restored = false;
    for (const std::string& entry : children.entries()) {
      cache_restored = cache_restored || entry == "XDG_CACHE_HOME=" + cache_.string();
      check(!entry.starts_with("MESA_SHADER_CACHE_DIR="), "children get " + entry);
      if (!runtime_folder) {
        check(!entry.starts_with("XDG_RUNTIME_DIR="), "children get " + entry);
      }
    }
    check(cache_restored, "children do not get the user's cache folder back");

    // A second call would start from the confined environment: it changes nothing.
    confine_web_process_folders("com.kestrin.desktop");
    check(variable("XDG_CACHE_HOME") == web_.string(), "a second call moved it again");
    finish();
  }

  [[noreturn]] void confine_over_left_links() {
    start_session(true);
    // While web processes could write the whole cache folder, one left links in the
    // program's places, pointing at folders of the user's.
    const fs::path documents = home_.path() / "documents";
    fs::create_directories(documents / "inner");
    fs::create_directories(cache_);
    fs::create_directory_symlink(documents, cache_ / "com.kestrin.desktop");
    confine_web_process_folders("com.kestrin.desktop");

    struct stat info {};
    check(::lstat((cache_ / "com.kestrin.desktop").c_str(), &info) == 0 && S_ISDIR(info.st_mode),
          "the program's cache folder is still a link");
    check(fs::is_directory(web_) && !fs::is_symlink(web_), "no web processes' folder");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path());
    check(left == std::vector<fs::path>{documents / "inner"}, "the user's folder was changed");
    finish();
  }

  // Ends the process that ran a case: its folder goes with it, as the fixture would remove it.
  [[noreturn]] void finish() {
    FcFini();  // what confining loaded, freed: the leak check looks at what is left
    std::error_code ignored;
    fs::remove_all(home_.path(), ignored);
    std::exit(failures == 0 ? 0 : 1);
  }

  TempFolder home_;
  const fs::path cache_ = home_.path() / "cache";
  const fs::path web_ = cache_ / "com.kestrin.desktop" / "web-processes";
};

TEST_F(WebProcessFoldersTest, TheWebProcessesGetACacheFolderThatHoldsNothingOfTheProgramsOwn) {
  for (const bool runtime_folder : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "with a session runtime folder" : "without one");
    EXPECT_EXIT(confine_in_a_session(runtime_folder), ::testing::ExitedWithCode(0), "^$");
  }
}

TEST_F(WebProcessFoldersTest, LinksLeftWhereTheFoldersGoAreRemovedNotFollowed) {
  EXPECT_EXIT(confine_over_left_links(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kestrin::platform
