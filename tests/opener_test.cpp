#include "shell/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "platform/web_process_folders.h"
#include "temp_folder.h"

namespace kestrin::shell {
namespace {

namespace fs = std::filesystem;

using test_support::read_all;

TEST(OpenerTest, OnlyWebAndMailLinksAreHandedOn) {
  const struct {
    const char* url;
    const char* handed_on;  // null: refused
  } cases[] = {
      {"https://example.com/a b?q=1#top", "https://example.com/a%20b?q=1#top"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"kestrin://join/abc", nullptr},
      {"data:text/html,<b>x</b>", nullptr},
      {"ftp://example.com/file", nullptr},
      {"smb://server/share", nullptr},
      {"/relative/path", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = url_for_opener(c.url);
    if (c.handed_on) {
      ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
      EXPECT_EQ(*url, c.handed_on);
    } else {
      ASSERT_FALSE(url.ok()) << c.url;
      EXPECT_EQ(url.error().rfind("open link: ", 0), 0u) << url.error();
    }
  }
  // The real opener refuses them before asking the desktop.
  auto opened = make_gio_opener()->open_url("file:///etc/passwd");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "open link: file links are not opened outside the program");
}

// Runs in a fresh copy of the test program (GLib reads the XDG folders once per process),
// started by the test below; writes "ok" or the error text to the file it is given.
TEST(OpenerChild, DISABLED_OpenTheLinkOfTheEnvironment) {
  const char* url = std::getenv("KESTRIN_OPENER_URL");
  const char* result_file = std::getenv("KESTRIN_OPENER_RESULT");
  ASSERT_TRUE(url && result_file);
  // As the program does first thing: the browser must not inherit what it gave its web processes.
  platform::confine_web_process_folders("com.kestrin.desktop");
  auto opened = make_gio_opener()->open_url(url);
  std::ofstream(result_file) << (opened.ok() ? "ok" : opened.error());
}

class OpenerDesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrin-opener-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    fs::create_directories(folder_ / "data" / "applications");
    fs::create_directories(folder_ / "config");
    fs::create_directories(folder_ / "none");
    // A stand-in browser that writes down the link it was started with.
    const fs::path handler = folder_ / "browser.sh";
    std::ofstream(handler)
        << "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf '%s' \"$1\" > \"$here/opened.tmp\"\n"
           "printf '%s|%s|%s' \"$XDG_CACHE_HOME\" \"${MESA_SHADER_CACHE_DIR-unset}\" "
           "\"${XDG_RUNTIME_DIR-unset}\" > \"$here/folders\"\n"
           "mv \"$here/opened.tmp\" \"$here/opened\"\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(folder_ / "data" / "applications" / "kestrin-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(folder_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kestrin-test-browser.desktop\n"
           "x-scheme-handler/http=kestrin-test-browser.desktop\n";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The child's result line.
  std::string open_in_child(const std::string& url) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Only the test's folders: no program of the machine is found or started.
    variables["HOME"] = folder_.string();
    variables["XDG_DATA_HOME"] = (folder_ / "data").string();
    variables["XDG_DATA_DIRS"] = (folder_ / "none").string();
    variables["XDG_CONFIG_HOME"] = (folder_ / "config").string();
    variables["XDG_CONFIG_DIRS"] = (folder_ / "none").string();
    variables["XDG_CACHE_HOME"] = (folder_ / "cache").string();
    variables.erase("XDG_RUNTIME_DIR");
    variables.erase("MESA_SHADER_CACHE_DIR");
    variables["XDG_CURRENT_DESKTOP"] = "";
    variables["GIO_USE_VFS"] = "local";
    variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder_ / "no-bus").string();
    variables["KESTRIN_OPENER_URL"] = url;
    variables["KESTRIN_OPENER_RESULT"] = (folder_ / "result").string();
    std::vector<std::string> texts;
    for (const auto& [key, value] : variables) texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=OpenerChild.DISABLED_OpenTheLinkOfTheEnvironment";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    // The child's own test report goes to a file, shown only when it did not answer.
    const std::string log = (folder_ / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "spawn failed";
    int status = 0;
    waitpid(child, &status, 0);
    if (!fs::exists(folder_ / "result")) return "no result; child said:\n" + read_all(log);
    return read_all(folder_ / "result");
  }

  fs::path folder_;
};

TEST_F(OpenerDesktopTest, DefaultProgramGetsTheLinkAsItsArgument) {
  const std::string url = "https://example.com/path?a=1&b=$(id)#frag";
  ASSERT_EQ(open_in_child(url), "ok");
  const fs::path opened = folder_ / "opened";
  for (int i = 0; i < 500 && !fs::exists(opened); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_all(opened), "https://example.com/path?a=1&b=$(id)#frag");
  // The session's folders, as the program was given them.
  EXPECT_EQ(read_all(folder_ / "folders"), (folder_ / "cache").string() + "|unset|unset");
}

TEST_F(OpenerDesktopTest, NoDefaultProgramIsAnError) {
  const std::string result = open_in_child("mailto:someone@example.com");
  EXPECT_EQ(result.rfind("open link: no default program for mailto links: ", 0), 0u) << result;
  EXPECT_FALSE(fs::exists(folder_ / "opened"));
}

}  // namespace
}  // namespace kestrin::shell
