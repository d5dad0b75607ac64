#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/linux/file_descriptor.h"

namespace kestrin {
namespace {

Result<void> replace_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<std::filesystem::perms> mode) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return make_error(errno_text("create", errno));

  auto discard = [&](std::string failure) {
    ::unlink(temporary.c_str());
    return make_error(std::move(failure));
  };
  if (!write_all(fd.get(), bytes.data(), bytes.size())) {
    return discard(errno_text("write", errno));
  }
  if (mode) {
    std::error_code error;
    std::filesystem::permissions(temporary, *mode, error);
    if (error) return discard(errno_text("chmod", error.value()));
  }
  if (::fsync(fd.get()) != 0) return discard(errno_text("fsync", errno));
  if (::close(fd.release()) != 0) return discard(errno_text("close", errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno_text("rename", errno));

  // The rename itself reaches the disk with the folder.
  sync_folder(folder);
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking so that a FIFO or a device in the file's place cannot hold the open; for a
  // regular file's reads it changes nothing.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return make_error(errno_text("open", errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(errno_text("stat", errno));
  if (!S_ISREG(info.st_mode)) return make_error("open: not a regular file");
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text("read", errno));
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
      return make_error("read: file larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file_with_mode(path, bytes, std::nullopt);
}

Result<void> replace_file_with_permissions(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           std::filesystem::perms permissions) {
  return replace_file_with_mode(path, bytes, permissions);
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // Non-blocking, then only into a regular file: a pipe or device in its place would hold
  // the writer or take the bytes.
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (fd.get() < 0) return make_error(errno_text("open", errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(errno_text("stat", errno));
  if (!S_ISREG(info.st_mode)) return make_error("open: not a regular file");
  const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
  if (written < 0) return make_error(errno_text("write", errno));
  if (static_cast<std::size_t>(written) != bytes.size()) return make_error("write: cut short");
  return {};
}

}  // namespace kestrin
