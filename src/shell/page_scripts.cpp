#include "shell/page_scripts.h"

namespace kestrin::shell::page_scripts {

std::string fill_marker(std::string_view script, std::string_view marker, std::string_view value) {
  std::string filled(script);
  if (const auto at = filled.find(marker); at != std::string::npos) {
    filled.replace(at, marker.size(), value);
  }
  return filled;
}

}  // namespace kestrin::shell::page_scripts
