#include "base/files.h"

#include <system_error>
#include <utility>

namespace kestrin {

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

namespace {

// The file a chain of symbolic links leads to; path itself when it is not a link. The last
// one may not exist yet.
Result<std::filesystem::path> link_target(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return path;
    if (error) return make_error(errno_text("stat", error.value()));
    if (status.type() != std::filesystem::file_type::symlink) return path;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return make_error(errno_text("readlink", error.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return make_error(
      errno_text("readlink", static_cast<int>(std::errc::too_many_symbolic_link_levels)));
}

}  // namespace

Result<void> replace_file_through_links(const std::filesystem::path& path, std::string_view bytes) {
  auto target = link_target(path);
  if (!target) return std::move(target).take_error();
  std::error_code error;
  const auto status = std::filesystem::status(*target, error);
  if (status.type() == std::filesystem::file_type::regular) {
    return replace_file_with_permissions(*target, bytes, status.permissions());
  }
  if (status.type() != std::filesystem::file_type::not_found) {
    if (error) return make_error(errno_text("stat", error.value()));
    return make_error("replace: not a regular file");
  }
  return replace_file(*target, bytes);
}

}  // namespace kestrin
