#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Page channel messages travel to the page in batches: one buffer holding, for each message,
// its channel id and length (u32 little-endian each), then its bytes. Header only: the web
// engine's processes read batches too.
namespace kestrin::shell {

inline void append_batch(std::vector<std::uint8_t>& batch, std::uint32_t channel,
                         std::span<const std::uint8_t> message) {
  const auto append_u32 = [&batch](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      batch.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  append_u32(channel);
  append_u32(static_cast<std::uint32_t>(message.size()));
  batch.insert(batch.end(), message.begin(), message.end());
}

// Calls visit(channel, bytes) for each message in order; false for a malformed batch, whose
// messages from the fault on are not visited.
template <class Visit>
bool for_each_batch_message(std::span<const std::uint8_t> batch, Visit&& visit) {
  const auto read_u32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  };
  std::size_t offset = 0;
  while (offset < batch.size()) {
    if (batch.size() - offset < 8) return false;
    const std::uint32_t channel = read_u32(batch.data() + offset);
    const std::uint32_t length = read_u32(batch.data() + offset + 4);
    offset += 8;
    if (batch.size() - offset < length) return false;
    visit(channel, batch.subspan(offset, length));
    offset += length;
  }
  return true;
}

}  // namespace kestrin::shell
