#pragma once

// Preview pictures of capture sources, with a cache of the last good picture per identifier.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "capture/source_id.h"
#include "platform/window_list.h"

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

inline constexpr std::size_t max_thumbnail_ids = 40;

// Looks at the first 40 identifiers; invalid ones are left out. A failed snapshot is answered
// from the cache when it holds one for that identifier, else left out. Never fails.
// With workers > 1 up to that many grabs run at once (grab must allow that); the answers are
// still taken in request order, so a later duplicate wins as it does one at a time.
std::map<std::string, std::string> make_thumbs(std::span<const std::string> ids,
                                               const ThumbnailGrab& grab, ThumbCache& cache,
                                               std::size_t workers = 1);

// Grabs of the desktop at once in thumbs_json: each mostly waits for the window to repaint.
inline constexpr std::size_t thumbnail_workers = 8;

// Baseline JFIF JPEG of tightly packed 8-bit R,G,B rows: quality 70, chroma 4:2:0, the
// standard Huffman tables. Absent when a side is 0 or above 65535, or the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb(std::span<const std::uint8_t> rgb,
                                                         std::uint32_t width, std::uint32_t height);

// The picture scaled by area averaging to 320 x thumbnail_height, as
// "data:image/jpeg;base64,..."; absent when the size is out of range or encoding fails.
std::optional<std::string> grab_thumbnail_jpeg(const platform::BgraImage& picture);

// The grab over the desktop: a screen as shown, a window's own content; a minimised or
// vanished window fails.
std::optional<std::string> system_thumbnail(const SourceId& source);

// make_thumbs over the desktop and `cache`, as the page's JSON object.
std::string thumbs_json(std::span<const std::string> ids, ThumbCache& cache);

}  // namespace kestrin::capture
