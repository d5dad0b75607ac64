#pragma once

// Preview pictures of capture sources, with a cache of the last good picture per identifier.
// The X11 grab and the JPEG encoding that feed make_thumbs are not written yet.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/guarded.h"
#include "capture/source_id.h"

namespace kestrin::capture {

// Makes one preview data URL for a source, or absent when the snapshot fails.
using ThumbnailGrab = std::function<std::optional<std::string>(const SourceId&)>;

// Last good data URL per identifier text (compared exactly). Only grows.
class ThumbCache {
 public:
  void store(const std::string& id, const std::string& data_url);
  std::optional<std::string> find(const std::string& id);

 private:
  Guarded<std::unordered_map<std::string, std::string>> entries_;
};

// The cache shared by every call in this process.
ThumbCache& thumb_cache();

inline constexpr std::size_t max_thumbnail_ids = 40;

// Looks at the first 40 identifiers; invalid ones are left out. A failed snapshot is answered
// from the cache when it holds one for that identifier, else left out. Never fails.
std::map<std::string, std::string> make_thumbs(std::span<const std::string> ids,
                                               const ThumbnailGrab& grab, ThumbCache& cache);

}  // namespace kestrin::capture
