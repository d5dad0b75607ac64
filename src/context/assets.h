#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestrin::context {

// The web assets built into the program: path ("/index.html") to Brotli-compressed bytes.
class AssetStore {
 public:
  // Views of bytes that live as long as the program (the build's static arrays).
  struct Entry {
    std::string_view mime_type;
    std::span<const std::uint8_t> compressed;
  };

  AssetStore() = default;
  explicit AssetStore(std::map<std::string, Entry, std::less<>> entries)
      : entries_(std::move(entries)) {}

  // A page decompressed for serving.
  struct Asset {
    std::string mime_type;
    std::string bytes;
  };

  // No entry decompresses to more than this; a damaged one that would is an error.
  static constexpr std::size_t kMaxDecompressedBytes = 4u << 20;  // 4 MiB

  // Decompresses the entry at path on every call; an unknown path or a damaged entry is an
  // error.
  Result<Asset> load(std::string_view path) const;

  const Entry* find(std::string_view path) const {
    const auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestrin::context
