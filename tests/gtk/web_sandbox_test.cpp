// The web engine's processes of a running shell are confined: each one runs under bubblewrap
// or at least in a mount namespace of its own, where the program's sign-in and the engine's
// caches are out of sight.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "fixture.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

namespace fs = std::filesystem;

std::string read_first_line(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The parent of pid, from /proc/<pid>/stat; 0 when it is gone. The command name in
// parentheses may itself hold spaces and parentheses.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_first_line(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string program_of(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string first;
  std::getline(file, first, '\0');
  return fs::path(first).filename().string();
}

std::string mount_namespace(pid_t pid) {
  std::error_code error;
  const auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns/mnt", error);
  return error ? "" : target.string();
}

// The web processes among this process's descendants.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    if (program_of(pid) != "WebKitWebProcess") continue;
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

using WebSandboxTest = ShellTest;

TEST_F(WebSandboxTest, EveryWebProcessRunsConfinedAndItsPagesStillWork) {
  WindowOptions options;
  options.label = "main";
  options.inner_size = {320, 240};
  options.url = "frames.html";
  auto main = open(options);
  ASSERT_TRUE(main);
  options.label = "second";
  options.url = "index.html";
  auto second = open(options);
  ASSERT_TRUE(second);
  // The local scheme answers from inside the sandbox, in a frame as in the main frame.
  EXPECT_EQ(evaluate(*main,
                     "const child = document.getElementById('child').contentWindow;"
                     "return (await (await child.fetch('data.json')).text())"),
            R"({"served":true})");

  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty()) << "no web process found below this one";
  const std::string own = mount_namespace(getpid());
  for (pid_t pid : processes) {
    const pid_t parent = parent_of(pid);
    const bool under_bwrap = program_of(parent) == "bwrap";
    const std::string mounts = mount_namespace(pid);
    EXPECT_TRUE(under_bwrap || (!mounts.empty() && mounts != own))
        << "web process " << pid << " runs under " << program_of(parent) << " (" << parent
        << ") in mount namespace " << mounts << ", the shell's is " << own;
  }

  // A web process that could write the engine's disk cache would plant responses for the
  // trusted site; one that could read the cookies would take the sign-in.
  gchar* cache = nullptr;
  gchar* data = nullptr;
  g_object_get(webkit_web_context_get_website_data_manager(gtk::native_web_context(*app_)),
               "base-cache-directory", &cache, "base-data-directory", &data, nullptr);
  const std::vector<fs::path> hidden = {cache ? cache : "",
                                        fs::path(data ? data : "") / "cookies.sqlite"};
  g_free(cache);
  g_free(data);
  for (const auto& path : hidden) ASSERT_TRUE(fs::exists(path)) << path;
  for (pid_t pid : processes) {
    const fs::path root = fs::path("/proc") / std::to_string(pid) / "root";
    if (!fs::exists(root / "usr")) {
      ADD_FAILURE() << "cannot look into web process " << pid << "'s file system";
      continue;
    }
    for (const auto& path : hidden) {
      EXPECT_FALSE(fs::exists(root / path.relative_path())) << path << " is seen by " << pid;
    }
  }
}

}  // namespace
}  // namespace kestrin::shell::testing
