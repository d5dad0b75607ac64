#include <string>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "updater/updater.h"

namespace kestrin::updater {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void write_updater_log(const std::optional<std::filesystem::path>& folder, std::string_view message,
                       std::chrono::system_clock::time_point now) {
  log_line("updater", message);
  if (!folder) return;

  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  const std::filesystem::path file = *folder / kLogFileName;
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file, size_error);
  if (!size_error && size > kMaxLogBytes) std::filesystem::remove(file, ignored);

  // A pipe or device in the file's place is refused: it would hold the writing thread or
  // take the lines. One write per line: lines of threads writing at once do not interleave.
  const std::string line = std::to_string(unix_seconds(now)) + " " + std::string(message) + "\n";
  ignore_failure(append_to_file(file, line));
}

void updater_log(Host& host, std::string_view message) {
  write_updater_log(host.app_data_folder(), message, std::chrono::system_clock::now());
}

}  // namespace kestrin::updater
