#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin {

// A name that stays one file name in a folder: letters, digits, ".", "-" and "_", and not
// "." or "..".
bool is_plain_file_name(std::string_view name);

// The whole content of a regular file, refused when it is larger than max_bytes. Anything
// else in its place (a FIFO, a device, a folder) is refused at once, without waiting on it.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file's content as one step: the bytes go to a new file in the same folder,
// reach the disk, and are renamed over the old file. A crash at any point leaves either the
// old content or the new one, never a mix.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// replace_file, the new file getting permissions as its own.
Result<void> replace_file_with_permissions(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           std::filesystem::perms permissions);

// replace_file for a file other programs own too: when path is a symbolic link, the file it
// leads to is replaced (in that file's folder) and the link stays; an existing file keeps its
// permissions.
Result<void> replace_file_through_links(const std::filesystem::path& path, std::string_view bytes);

// Appends bytes to a regular file with one write, so that what threads append at once does not
// interleave; the file is made (rw-r--r--) when there is none. Anything else in its place (a
// FIFO, a device) is refused at once, without waiting on it.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrin
