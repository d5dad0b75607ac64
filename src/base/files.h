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

// The whole content of a regular file, refused when it is larger than max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file's content as one step: the bytes go to a new file in the same folder,
// reach the disk, and are renamed over the old file. A crash at any point leaves either the
// old content or the new one, never a mix.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrin
