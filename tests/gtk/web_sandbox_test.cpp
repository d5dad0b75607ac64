// The web engine's processes of a running shell are confined: each one runs under bubblewrap
// or at least in a mount namespace of its own, where the program's sign-in and the engine's
// caches are out of sight.
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "fixture.h"
#include "program_start.h"
#include "shell/gtk/native.h"

namespace kestrin::shell::testing {
namespace {

using kestrin::testing::Started;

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

// The processes of a program among the descendants of root (this process by default).
std::vector<pid_t> descendants_named(const std::string& program, pid_t root = getpid()) {
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    if (program_of(pid) != program) continue;
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> web_processes(pid_t root = getpid()) {
  return descendants_named("WebKitWebProcess", root);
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

// What the web processes of a running program may write, and what the program's own processes
// (the program and the engine's network process) have open or mapped.
struct Look {
  // Bind mounts into the test's home, writable.
  std::vector<fs::path> writable;
  // What each of the program's own processes has open or mapped.
  std::map<std::string, std::vector<fs::path>> files;
  // The GL shader caches the web processes map.
  std::vector<fs::path> web_shader_caches;
};

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string text = path.string();
  const std::string base = folder.string();
  return text == base || (text.starts_with(base) && text[base.size()] == '/');
}

// Writable mounts of a web process whose place lies in folder: the mount point is field 5 of
// /proc/PID/mountinfo, its options field 6.
std::vector<fs::path> writable_mounts(pid_t pid, const fs::path& folder) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "mountinfo");
  std::vector<fs::path> found;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    fields >> id >> parent >> device >> root >> point >> options;
    if ((options == "rw" || options.starts_with("rw,")) && inside(point, folder)) {
      found.emplace_back(point);
    }
  }
  return found;
}

// Paths of the files a process has open or mapped; sockets, pipes and memory of its own aside.
std::vector<fs::path> open_and_mapped(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.is_absolute()) found.push_back(target);
  }
  std::ifstream maps(proc / "maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find(" /");
    if (slash != std::string::npos) found.emplace_back(line.substr(slash + 1));
  }
  return found;
}

class ConfinedFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
    std::string pattern = (fs::temp_directory_path() / "kestrin-confined-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    home_ = pattern;
    // A font of the user's own: both sides then keep a font cache of their own for its folder.
    FcPattern* sans = FcNameParse(reinterpret_cast<const FcChar8*>("sans"));
    FcConfigSubstitute(nullptr, sans, FcMatchPattern);
    FcDefaultSubstitute(sans);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, sans, &result);
    FcChar8* font = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &font) == FcResultMatch) {
      fs::create_directories(home_ / "data/fonts");
      fs::copy_file(reinterpret_cast<const char*>(font), home_ / "data/fonts/user-font.ttf");
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(sans);
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Starts the program, waits until its web processes have shown its first page, and looks.
  Look start_and_look(const Started::Options& options) {
    Started started(KESTRIN_PROGRAM, {}, home_, options);
    Look look;
    const bool sandboxed = kestrin::testing::wait_for([&] {
      for (pid_t pid : web_processes(started.pid())) {
        look.writable = writable_mounts(pid, home_);
        if (!look.writable.empty()) return true;
      }
      return false;
    });
    EXPECT_TRUE(sandboxed) << "no web process with a writable folder in " << home_ << "\n"
                           << started.error_output();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the launcher page draws its text
    look.files["kestrin"] = open_and_mapped(started.pid());
    for (pid_t pid : web_processes(started.pid())) {
      for (const fs::path& file : open_and_mapped(pid)) {
        if (file.string().find("mesa_shader_cache") != std::string::npos) {
          look.web_shader_caches.push_back(file);
        }
      }
    }
    for (pid_t pid : descendants_named("WebKitNetworkProcess", started.pid())) {
      look.files["WebKitNetworkProcess"] = open_and_mapped(pid);
    }
    return look;
  }

  fs::path home_;
};

TEST_F(ConfinedFoldersTest, TheProgramOpensAndMapsNothingItsWebProcessesCanWrite) {
  for (const bool runtime_folder : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "with the session's runtime folder" : "without one");
    Started::Options options;
    options.runtime_folder = runtime_folder;
    options.home_is_home = true;
    start_and_look(options);  // the first start makes the caches the second one reads
    const Look look = start_and_look(options);
    ASSERT_FALSE(look.writable.empty());
    ASSERT_FALSE(look.files.at("kestrin").empty());
    // The web processes' own shader cache lasts: it is in their folder, not in the sandbox's
    // memory.
    EXPECT_FALSE(look.web_shader_caches.empty()) << "the web processes use no shader cache";
    for (const fs::path& file : look.web_shader_caches) {
      EXPECT_TRUE(std::any_of(look.writable.begin(), look.writable.end(),
                              [&](const fs::path& folder) { return inside(file, folder); }))
          << "a web process keeps its shader cache in " << file;
    }
    for (const auto& [process, files] : look.files) {
      for (const fs::path& file : files) {
        for (const fs::path& folder : look.writable) {
          EXPECT_FALSE(inside(file, folder)) << process << " has " << file << " open, in " << folder
                                             << " which its web processes can write";
        }
      }
    }
    fs::remove_all(home_ / "cache");
    fs::remove_all(home_ / "data/com.kestrin.desktop");
  }
}

// What a compromised web process could do: leave links in its writable folders where the
// program's own process would open files, pointing at the user's files.
TEST_F(ConfinedFoldersTest, LinksLeftInTheWebProcessesFoldersLeaveTheUsersFilesAlone) {
  Started::Options options;
  options.home_is_home = true;
  const Look first = start_and_look(options);
  ASSERT_FALSE(first.writable.empty());

  fs::create_directories(home_ / "documents");
  std::map<fs::path, std::string> users_files;
  const auto plant = [&](const fs::path& where) {
    const fs::path target =
        home_ / "documents" / ("file-" + std::to_string(users_files.size()) + ".txt");
    const std::string text = "the user's words, " + target.filename().string() + "\n";
    std::ofstream(target) << text;
    users_files[target] = text;
    std::error_code ignored;
    fs::remove_all(where, ignored);
    fs::create_directories(where.parent_path());
    fs::create_symlink(target, where);
  };
  for (const fs::path& folder : first.writable) {
    // Every file the web processes' folders hold now, and the places the program's own
    // libraries and the engine keep files when they share the cache folder.
    std::vector<fs::path> places;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) places.push_back(entry.path());
    }
    for (const char* known : {"mesa_shader_cache/index", "dconf/user", "salt"}) {
      places.push_back(folder / known);
    }
    for (const fs::path& place : places) plant(place);
  }
  start_and_look(options);

  for (const auto& [file, text] : users_files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), text) << file << " changed";
  }
}

}  // namespace
}  // namespace kestrin::shell::testing
