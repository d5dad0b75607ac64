#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "context/identity.h"
#include "platform/web_process_folders.h"

// The engine keeps cookies and caches in the user's folders: the tests get folders of their
// own, removed afterwards.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char folder_template[] = "/tmp/kestrin-gtk-tests-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) return 1;
  const std::string base(folder);
  for (const char* sub : {"/data", "/cache", "/config"})
    std::filesystem::create_directory(base + sub);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  // As the program does first thing: the shells these tests build confine their web processes.
  kestrin::platform::confine_web_process_folders(kestrin::identity::kIdentifier);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return result;
}
