#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace kestrin::platform {

// The running program's file. After an update replaced it, the path it was started from (where
// the new file now is), whether or not a file is there.
Result<std::filesystem::path> executable_path();

// Ends the process at once, without exit handlers or static destructors: other threads may
// still be using what those would tear down.
[[noreturn]] void exit_now(int code);

// Waits, without end, for the process to be ended by another thread.
[[noreturn]] void wait_for_process_end();

// Before replace_process: no descriptor but standard input, output and error lives on in the
// new start, and signals are ignored and blocked as they were when this process started (the
// toolkits change both).
void prepare_process_replacement();

// Replaces the process with a start of executable, arguments[0] first, with the same
// environment. Returns only when that failed, with the reason.
std::error_code replace_process(const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments);
// The same with the program image this process is running, also when its file is gone.
std::error_code replace_process_with_running_image(const std::vector<std::string>& arguments);

// Puts bytes in place of the program file target as one step: a new file beside it with the
// same permissions, on the disk, renamed over it. Leftovers of an earlier install that was
// killed mid-write are removed first.
Result<void> replace_program_file(const std::filesystem::path& target,
                                  std::span<const std::uint8_t> bytes);

}  // namespace kestrin::platform
