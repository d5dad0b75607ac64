#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrin::platform {

// Marks an open file (a descriptor) as being written for as long as it stays open, or its
// process lives: remove_abandoned_files leaves it alone.
void mark_in_progress(std::int64_t file);

// Removes the regular files in folder named prefix followed by random_length characters that
// no one marks as in progress: what a writer killed mid-write left.
void remove_abandoned_files(const std::filesystem::path& folder, std::string_view prefix,
                            std::size_t random_length);

}  // namespace kestrin::platform
