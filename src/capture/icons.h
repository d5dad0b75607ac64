#pragma once

// Program icons for the source list: one 32 x 32 PNG data URL per executable path, made once
// per process and kept, failures included.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "platform/window_list.h"

namespace kestrin::capture {

inline constexpr std::uint32_t icon_size = 32;

// Icon data URL (or a recorded failure) per full executable path, compared exactly. Only grows.
class IconCache {
 public:
  // Outer absent: the path was never met. Inner absent: making its icon failed.
  std::optional<std::optional<std::string>> find(const std::string& path);
  void store(const std::string& path, std::optional<std::string> icon);

 private:
  Guarded<std::unordered_map<std::string, std::optional<std::string>>> entries_;
};

// The cached answer for path, else make()'s, which is stored (absent too). The lock is not
// held while make() runs, so two callers may make the same icon; the later store wins.
std::optional<std::string> app_icon_png(IconCache& cache, const std::string& path,
                                        const std::function<std::optional<std::string>()>& make);

// Of a window's icon images, the one to draw at 32 x 32: the smallest that is at least that
// big both ways, else the largest; null when there is none.
const platform::BgraImage* best_icon_image(std::span<const platform::BgraImage> images);

// The image stretched to 32 x 32 by area averaging, colour weighted by alpha.
std::vector<std::uint8_t> scale_icon(const platform::BgraImage& image);

// RGBA, 8 bits a channel, as a non-interlaced PNG; absent when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height);

// 32 x 32 B,G,R,A pixels through the alpha rule into "data:image/png;base64,..."; absent when
// the size is wrong or the encoder fails.
std::optional<std::string> icon_data_url(std::vector<std::uint8_t> bgra);

}  // namespace kestrin::capture
