// Files in progress hold an flock: the kernel drops it with the last descriptor, so a killed
// writer's file is free to take, and a live one's is not.
#include "platform/abandoned_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::platform {

void mark_in_progress(std::int64_t file) { ::flock(static_cast<int>(file), LOCK_EX); }

void remove_abandoned_files(const std::filesystem::path& folder, std::string_view prefix,
                            std::size_t random_length) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  const int dir = ::dirfd(listing);
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + random_length) continue;
    const int fd =
        ::openat(dir, item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // Still the same file under that name once the lock is ours.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir, item->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      ::unlinkat(dir, item->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace kestrin::platform
