#include "toast/item.h"

#include <array>

namespace kestrin::toast {

Result<Item> read_item(json::Value value) {
  static constexpr std::array<json::FieldSpec, 6> fields{{
      {"tag", json::FieldType::String, true, false},
      {"title", json::FieldType::String, true, false},
      {"body", json::FieldType::String, true, false},
      {"avatar", json::FieldType::String, true, false},
      {"color", json::FieldType::String, true, false},
      {"ttl", json::FieldType::U32, true, false},
  }};
  static constexpr json::RecordSpec spec{"Item", fields, 6, 6, 6};
  auto read = json::read_record(value, spec);
  if (!read) return std::move(read).take_error();
  auto& f = *read;
  return Item{std::move(std::get<std::string>(f[0])), std::move(std::get<std::string>(f[1])),
              std::move(std::get<std::string>(f[2])), std::move(std::get<std::string>(f[3])),
              std::move(std::get<std::string>(f[4])), std::get<std::uint32_t>(f[5])};
}

std::string items_json(std::span<const Item> items) {
  json::Writer out;
  out.begin_array();
  for (const Item& item : items) {
    out.begin_object()
        .key("tag").string(item.tag)
        .key("title").string(item.title)
        .key("body").string(item.body)
        .key("avatar").string(item.avatar)
        .key("color").string(item.color)
        .key("ttl").number(std::uint64_t{item.ttl})
        .end_object();
  }
  out.end_array();
  return out.take();
}

}  // namespace kestrin::toast
