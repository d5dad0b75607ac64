#include "platform/web_process_folders.h"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/result.h"
#include "platform/paths.h"

extern "C" char** environ;

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

std::vector<EnvironmentChange>& changes() {
  static std::vector<EnvironmentChange> list;
  return list;
}

std::optional<std::string>& shader_cache_of_web_processes() {
  static std::optional<std::string> folder;
  return folder;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool absolute(const std::optional<std::string>& path) { return path && path->starts_with('/'); }

void set_variable(const char* name, const fs::path& value) {
  changes().push_back({name, variable(name)});
  ::setenv(name, value.c_str(), 1);
}

// The user's cache folder as the XDG rules find it (a relative value is ignored).
std::optional<fs::path> user_cache_folder() {
  if (auto cache = variable("XDG_CACHE_HOME"); absolute(cache)) return fs::path(*cache);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

// A folder of the program's own, readable by the user alone. Before this program confined
// them, web processes could write the whole cache folder: a link they left in its place is
// removed, never followed.
Result<void> make_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
      ::unlink(folder.c_str()) != 0 && errno != ENOENT) {
    return make_error(errno_text("remove the link " + folder.string(), errno));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(errno_text("create " + folder.string(), errno));
  }
  if (::lstat(folder.c_str(), &info) != 0) {
    return make_error(errno_text("look at " + folder.string(), errno));
  }
  if (!S_ISDIR(info.st_mode)) return make_error(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return make_error(folder.string() + " is another user's");
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return make_error(errno_text("make " + folder.string() + " private", errno));
  }
  return {};
}

void report(const Result<void>& made) {
  if (!made) log_line("web processes' folders", made.error());
}

}  // namespace

void confine_web_process_folders(std::string_view identifier) {
  if (!changes().empty()) return;  // once per process: a second call would start from ours
  const auto cache = user_cache_folder();
  if (!cache) {
    log_line("web processes' folders", "no home folder: the cache folder is left as it is");
    return;
  }
  std::error_code ignored;
  fs::create_directories(*cache, ignored);
  const fs::path own = *cache / identifier;
  const fs::path web = own / "web-processes";
  report(make_private_folder(own));
  report(make_private_folder(web));

  // Fontconfig reads its configuration once, here, while XDG_CACHE_HOME still names the user's
  // cache folder, so the program's font cache stays the user's own. A later reload (the toolkit
  // reloads when the desktop's fonts change) then uses no folder of the user's at all: not the
  // cache folder the web processes share.
  if (!FcInit()) log_line("web processes' folders", "fontconfig: no configuration");
  FcConfigEnableHome(FcFalse);

  // The GL drivers' shader cache follows XDG_CACHE_HOME unless told otherwise. The web processes
  // inherit this too, and are told to keep theirs in their own folder.
  if (!variable("MESA_SHADER_CACHE_DIR") && !variable("MESA_GLSL_CACHE_DIR")) {
    const fs::path shaders = own / "shader-cache";
    report(make_private_folder(shaders));
    set_variable("MESA_SHADER_CACHE_DIR", shaders);
    shader_cache_of_web_processes() = web.string();
  }

  // Without a session runtime folder GLib falls back to the cache folder: the engine's sockets,
  // the sandbox's instance files and the settings' change file would land among the web
  // processes' files.
  if (!absolute(variable("XDG_RUNTIME_DIR"))) {
    const fs::path runtime = own / "runtime";
    report(make_private_folder(runtime));
    set_variable("XDG_RUNTIME_DIR", runtime);
  }

  set_variable("XDG_CACHE_HOME", web);
}

std::optional<std::string> web_process_shader_cache() { return shader_cache_of_web_processes(); }

const std::vector<EnvironmentChange>& confined_environment_changes() { return changes(); }

ChildEnvironment::ChildEnvironment() {
  const auto changed = [](std::string_view entry) {
    for (const EnvironmentChange& change : changes()) {
      if (entry.starts_with(change.name) && entry.size() > change.name.size() &&
          entry[change.name.size()] == '=') {
        return true;
      }
    }
    return false;
  };
  for (char** entry = environ; *entry; ++entry) {
    if (!changed(*entry)) entries_.emplace_back(*entry);
  }
  for (const EnvironmentChange& change : changes()) {
    if (change.original) entries_.push_back(change.name + "=" + *change.original);
  }
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace kestrin::platform
