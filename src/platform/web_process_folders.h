#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform {

// The web engine's sandbox hands its processes the cache folder the program names in
// XDG_CACHE_HOME, writable (and GLib's runtime folder falls back to that same folder when the
// session has none). This gives them a cache folder of their own, $XDG_CACHE_HOME/<identifier>/
// web-processes, where the program's own process keeps nothing: its GL shader cache and its
// font cache stay out of that folder, and so does its runtime folder. Call it first thing in
// main, while the process has one thread and before any toolkit or engine code has run.
void confine_web_process_folders(std::string_view identifier);

// Where a web process keeps its GL shader cache, inside its own cache folder, when the program
// moved its own shader cache out of that folder; none when the session chose the shader cache's
// place itself. A web process inherits the program's choice and must be told this one.
std::optional<std::string> web_process_shader_cache();

// A variable of this process's environment that confining changed, and its value before (none:
// it was unset).
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> original;
};

// What the programs the program starts (the browser for a link, desktop tools, itself after an
// update) get back, so that they see the session as the program was given it.
const std::vector<EnvironmentChange>& confined_environment_changes();

// This process's environment with those changes undone, as "NAME=value" entries and in the
// form exec takes.
class ChildEnvironment {
 public:
  ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  const std::vector<std::string>& entries() const { return entries_; }
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace kestrin::platform
