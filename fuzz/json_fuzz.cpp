// Any bytes through the JSON reader and every record reader: no crash, no sanitizer report,
// a record read twice gives the same answer, and no accepted text holds a raw NUL byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/set_args.h"
#include "base/json.h"
#include "capture/start_args.h"
#include "toast/item.h"

using namespace kestrin;

namespace {

void read_all_records(json::Value value) {
  (void)read_set_args(value);
  auto start = capture::read_start_args(value);
  auto again = capture::read_start_args(value);
  if (start.ok() != again.ok()) __builtin_trap();
  auto item = toast::read_item(value);
  if (item.ok()) {
    // What the writer gives back must read as the same item.
    const toast::Item one[] = {*item};
    auto doc = json::Document::parse(toast::items_json(one));
    if (!doc) __builtin_trap();
    auto back = toast::read_item(doc->root().elements().at(0));
    if (!back || !(*back == *item)) __builtin_trap();
  }
  (void)value.describe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json::Document::parse(text);
  if (!document) return 0;
  if (text.find('\0') != std::string_view::npos) __builtin_trap();
  const json::Value root = document->root();
  read_all_records(root);
  for (const auto& member : root.members()) read_all_records(member.value);
  for (const auto& element : root.elements()) read_all_records(element);
  return 0;
}
