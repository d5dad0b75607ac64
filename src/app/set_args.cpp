#include "app/set_args.h"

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

}  // namespace kestrin
