#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrin {

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace kestrin
