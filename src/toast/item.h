#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kestrin::toast {

// One notification popup as the page gives it.
struct Item {
  std::string tag;
  std::string title;
  std::string body;
  std::string avatar;
  std::string color;
  std::uint32_t ttl = 0;  // seconds; 0 asks for the default

  bool operator==(const Item&) const = default;
};

Result<Item> read_item(json::Value value);

// A JSON array of items, keys in the order tag, title, body, avatar, color, ttl.
std::string items_json(std::span<const Item> items);

}  // namespace kestrin::toast
