#include "capture/start_args.h"

#include <array>

namespace kestrin::capture {

Result<StartArgs> read_start_args(json::Value value) {
  static constexpr std::array<json::FieldSpec, 5> fields{{
      {"id", json::FieldType::String, true, false},
      {"tierH", json::FieldType::U32, true, false},
      {"fps", json::FieldType::U32, true, false},
      {"bitrate", json::FieldType::U32, true, false},
      {"audio", json::FieldType::Bool, false, false},
  }};
  static constexpr json::RecordSpec spec{"StartArgs", fields, 4, 5, 5};
  auto read = json::read_record(value, spec);
  if (!read) return std::move(read).take_error();
  auto& f = *read;
  StartArgs args;
  args.id = std::move(std::get<std::string>(f[0]));
  args.tierH = std::get<std::uint32_t>(f[1]);
  args.fps = std::get<std::uint32_t>(f[2]);
  args.bitrate = std::get<std::uint32_t>(f[3]);
  if (auto* audio = std::get_if<bool>(&f[4])) args.audio = *audio;
  return args;
}

}  // namespace kestrin::capture
