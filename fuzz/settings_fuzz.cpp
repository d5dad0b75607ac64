// Any bytes as a settings file: never a crash; a file that reads is written back and reads
// the same; a file that does not read contributes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings.h"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto settings = parse_settings(bytes);
  if (!settings) return 0;
  const auto again = parse_settings(settings_file_text(*settings));
  if (!again || !(*again == *settings)) __builtin_trap();
  return 0;
}
