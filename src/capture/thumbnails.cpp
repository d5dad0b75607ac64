#include "capture/thumbnails.h"

namespace kestrin::capture {

void ThumbCache::store(const std::string& id, const std::string& data_url) {
  auto entries = entries_.lock();
  (*entries)[id] = data_url;
}

std::optional<std::string> ThumbCache::find(const std::string& id) {
  auto entries = entries_.lock();
  const auto found = entries->find(id);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

ThumbCache& thumb_cache() {
  static ThumbCache cache;
  return cache;
}

std::map<std::string, std::string> make_thumbs(std::span<const std::string> ids,
                                               const ThumbnailGrab& grab, ThumbCache& cache) {
  std::map<std::string, std::string> answer;
  const std::size_t count = ids.size() < max_thumbnail_ids ? ids.size() : max_thumbnail_ids;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& id = ids[i];
    const std::optional<SourceId> source = parse_source_id(id);
    if (!source) continue;
    // The grab runs without the cache lock; the lock is taken once per identifier afterwards.
    std::optional<std::string> picture = grab(*source);
    if (picture) {
      cache.store(id, *picture);
      answer[id] = std::move(*picture);
    } else if (std::optional<std::string> cached = cache.find(id)) {
      answer[id] = std::move(*cached);
    }
  }
  return answer;
}

}  // namespace kestrin::capture
