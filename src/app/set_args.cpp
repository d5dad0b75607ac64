#include "app/set_args.h"

#include <algorithm>
#include <array>

namespace kestrin {

Result<SetArgs> read_set_args(json::Value value) {
  static constexpr std::array<json::FieldSpec, 2> fields{{
      {"closeToTray", json::FieldType::Bool, false, true},
      {"autostart", json::FieldType::Bool, false, true},
  }};
  static constexpr json::RecordSpec spec{"SetArgs", fields, 2, 2, 2};
  auto read = json::read_record(value, spec);
  if (!read) return std::move(read).take_error();
  SetArgs args;
  if (auto* v = std::get_if<bool>(&(*read)[0])) args.closeToTray = *v;
  if (auto* v = std::get_if<bool>(&(*read)[1])) args.autostart = *v;
  return args;
}

Result<std::string> read_key_code(json::Value value) {
  auto code = json::read_string(value);
  if (!code) return code;
  if (code->size() > kMaxKeyCodeBytes) {
    return make_error("key code of " + std::to_string(code->size()) + " bytes, expected at most " +
                      std::to_string(kMaxKeyCodeBytes));
  }
  const bool printable = std::all_of(code->begin(), code->end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (!printable) {
    std::string shown;
    json::append_string(shown, *code);
    return make_error("invalid value: string " + shown + ", expected printable ASCII");
  }
  return code;
}

}  // namespace kestrin
