#include <string>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "updater/updater.h"

namespace kestrin::updater {
namespace {

// One message, one line: messages carry outside text (a feed's version, a server's error), so
// its control bytes are written as \xNN and ill-formed UTF-8 as U+FFFD. Nothing in a message
// can end its line or start another.
std::string one_line(std::string_view message) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::string valid = utf8_lossy(message);
  std::string line;
  line.reserve(valid.size());
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line.push_back(c);
      continue;
    }
    line.append("\\x");
    line.push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0xF]);
  }
  return line;
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void write_updater_log(const std::optional<std::filesystem::path>& folder, std::string_view message,
                       std::chrono::system_clock::time_point now) {
  const std::string text = one_line(message);
  log_line("updater", text);
  if (!folder) return;

  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  const std::filesystem::path file = *folder / kLogFileName;
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file, size_error);
  if (!size_error && size > kMaxLogBytes) std::filesystem::remove(file, ignored);

  // A pipe or device in the file's place is refused: it would hold the writing thread or
  // take the lines. One write per line: lines of threads writing at once do not interleave.
  const std::string line = std::to_string(unix_seconds(now)) + " " + text + "\n";
  ignore_failure(append_to_file(file, line));
}

void updater_log(Host& host, std::string_view message) {
  write_updater_log(host.app_data_folder(), message, std::chrono::system_clock::now());
}

}  // namespace kestrin::updater
