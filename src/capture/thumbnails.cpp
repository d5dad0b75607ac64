/*
 * Turns BGRA pictures into small JPEG data URLs and answers batches of source identifiers with
 * them. A picture is scaled to the fixed thumbnail width, repacked as RGB, compressed by libjpeg
 * and wrapped in base64; one path starts from a finished image, the other scales inside the
 * platform's frame callback. make_thumbs parses the identifiers, spreads the grabs over helper
 * threads and the calling thread, and joins the helpers before it touches the cache. The cache
 * outlives the call and stands in for grabs that failed.
 */
#include "capture/thumbnails.h"

// jpeglib.h needs FILE and size_t declared first.
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/thread.h"
#include "capture/sources.h"
#include "capture/thumbnails_scale.h"
#include "platform/windows.h"

namespace kestrin::capture {
namespace {

constexpr int kJpegQuality = 70;

// The manager has to stay the first member: libjpeg holds a pointer to it, and jpeg_fail casts
// that pointer back to the whole struct to reach the jump buffer.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process. This one
// jumps back into write_jpeg, whose frame is still live during the calls made there.
void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  std::longjmp(failure->jump, 1);
}

// Replaces the default handler, which prints the message to stderr.
void jpeg_quiet(j_common_ptr) {}

// libjpeg reports errors by longjmp: nothing with a destructor lives in this frame.
bool write_jpeg(jpeg_compress_struct* info, JpegFailure* failure, const std::uint8_t* rgb,
                std::uint32_t width, std::uint32_t height, unsigned char** out,
                unsigned long* out_size) {
  // Yields 0 on the direct call; an error in a libjpeg call below returns here a second time with
  // 1.
  if (setjmp(failure->jump)) return false;
  jpeg_create_compress(info);
  jpeg_mem_dest(info, out, out_size);
  info->image_width = width;
  info->image_height = height;
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  jpeg_set_defaults(info);  // JFIF, Y Cb Cr with Y sampled 2 x 2, standard Huffman tables
  jpeg_set_quality(info, kJpegQuality, TRUE);
  info->comp_info[0].h_samp_factor = 2;
  info->comp_info[0].v_samp_factor = 2;
  info->comp_info[1].h_samp_factor = info->comp_info[1].v_samp_factor = 1;
  info->comp_info[2].h_samp_factor = info->comp_info[2].v_samp_factor = 1;
  info->optimize_coding = FALSE;
  info->write_JFIF_header = TRUE;
  jpeg_start_compress(info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop. Rows are passed straight out
  // of rgb without a copy; libjpeg only reads them, hence the const_cast.
  while (info->next_scanline < info->image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info->next_scanline) * width * 3);
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb(std::span<const std::uint8_t> rgb,
                                                         std::uint32_t width,
                                                         std::uint32_t height) {
  // A JPEG header stores each side in 16 bits. The exact size check keeps the row pointers formed
  // in write_jpeg inside rgb.
  if (width == 0 || height == 0 || width > 65535 || height > 65535 ||
      rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    return std::nullopt;
  }
  jpeg_compress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = jpeg_quiet;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const bool written = write_jpeg(&info, &failure, rgb.data(), width, height, &out, &out_size);
  // Runs after success and failure alike. info and failure live in this frame and not in
  // write_jpeg's, so they are still valid after a jump.
  jpeg_destroy_compress(&info);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (written && out && out_size > 0) bytes.emplace(out, out + out_size);
  std::free(out);
  return bytes;
}

namespace {

// The picture (rows `pitch` bytes apart) scaled to the thumbnail's size: its pixels and height.
struct ScaledThumbnail {
  std::vector<std::uint8_t> pixels;
  std::uint32_t height = 0;
};

std::optional<ScaledThumbnail> scale_thumbnail(const std::uint8_t* pixels, std::uint32_t width,
                                               std::uint32_t height, std::size_t pitch) {
  const std::optional<std::uint32_t> thumb_height = thumbnail_height(width, height);
  if (!thumb_height) return std::nullopt;
  ScaledThumbnail scaled;
  scaled.height = *thumb_height;
  scaled.pixels = scale_area_average(pixels, width, height, pitch, thumbnail_width, scaled.height);
  if (scaled.pixels.empty()) return std::nullopt;
  return scaled;
}

std::optional<std::string> thumbnail_data_url(const ScaledThumbnail& scaled) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(thumbnail_width) * scaled.height * 3);
  // Reorders B,G,R,A to R,G,B and drops alpha: a 320 x 180 thumbnail shrinks from 230400 to 172800
  // bytes.
  for (std::size_t i = 0, o = 0; i + 3 < scaled.pixels.size(); i += 4, o += 3) {
    rgb[o] = scaled.pixels[i + 2];
    rgb[o + 1] = scaled.pixels[i + 1];
    rgb[o + 2] = scaled.pixels[i];
  }
  const auto jpeg = encode_jpeg_rgb(rgb, thumbnail_width, scaled.height);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

}  // namespace

std::optional<std::string> grab_thumbnail_jpeg(const platform::BgraImage& picture) {
  if (!thumbnail_height(picture.width, picture.height)) return std::nullopt;
  // The scaler gets a bare pointer and reads width * 4 bytes per row without a bounds check, so
  // the buffer has to match the stated size exactly.
  if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return std::nullopt;
  }
  const auto scaled = scale_thumbnail(picture.pixels.data(), picture.width, picture.height,
                                      static_cast<std::size_t>(picture.width) * 4);
  if (!scaled) return std::nullopt;
  return thumbnail_data_url(*scaled);
}

std::optional<std::string> system_thumbnail(const SourceId& source) {
  if (source.kind == SourceKind::Window &&
      (!platform::is_window(source.handle) || platform::is_window_minimised(source.handle))) {
    return std::nullopt;
  }
  // Each picture is scaled as it arrives, straight from the capture's buffer: a full-size copy
  // per grab would be several megabytes, freed on other threads than made it, which the C
  // library keeps for the rest of the process.
  std::optional<ScaledThumbnail> scaled;
  // Should the callback run more than once, the latest frame wins, even when scaling it fails and
  // leaves scaled empty.
  const auto taken = platform::snapshot_source_frames(
      source.kind, source.handle, [&scaled](const platform::BgraFrame& frame) {
        scaled = scale_thumbnail(frame.bytes.data(), frame.content_w, frame.content_h, frame.pitch);
      });
  if (!taken || !scaled) return std::nullopt;
  return thumbnail_data_url(*scaled);
}

std::string thumbs_json(std::span<const std::string> ids, ThumbCache& cache) {
  nlohmann::json answer = nlohmann::json::object();
  for (auto& [id, url] : make_thumbs(ids, system_thumbnail, cache, thumbnail_workers)) {
    answer[id] = url;
  }
  // By default dump throws on invalid UTF-8; with replace it writes U+FFFD instead, so one
  // malformed string does not cost the whole answer.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ThumbCache::store(const std::string& id, const std::string& data_url) {
  auto entries = entries_.lock();
  (*entries)[id] = data_url;
}

// Returns a copy, because another thread may overwrite the entry as soon as the lock is released.
std::optional<std::string> ThumbCache::find(const std::string& id) {
  auto entries = entries_.lock();
  const auto found = entries->find(id);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::string> make_thumbs(std::span<const std::string> ids,
                                               const ThumbnailGrab& grab, ThumbCache& cache,
                                               std::size_t workers) {
  struct Wanted {
    // Points into ids, which has to stay alive and unchanged until the answer is built.
    const std::string* id;
    SourceId source;
    std::optional<std::string> picture;
  };
  std::vector<Wanted> wanted;
  const std::size_t count = ids.size() < max_thumbnail_ids ? ids.size() : max_thumbnail_ids;
  for (std::size_t i = 0; i < count; ++i) {
    // Invalid identifiers are left out without a look at the cache.
    if (const std::optional<SourceId> source = parse_source_id(ids[i])) {
      wanted.push_back({&ids[i], *source, std::nullopt});
    }
  }

  // The grabs run without the cache lock.
  std::atomic<std::size_t> next{0};
  // Each thread draws its next index from the shared counter, so no two write the same slot, and
  // wanted is not resized while they run. With 3 wanted and 2 threads, draws 0 to 2 are grabbed
  // and draws 3 and 4 end the two loops.
  const auto grab_some = [&] {
    for (std::size_t i = next++; i < wanted.size(); i = next++)
      wanted[i].picture = grab(wanted[i].source);
  };
  std::vector<Thread> helpers;
  // Counts from 1 because the calling thread is a worker too: 8 workers and 3 wanted start 2
  // helpers, while 0 or 1 workers start none.
  for (std::size_t i = 1; i < workers && i < wanted.size(); ++i) {
    auto helper = Thread::start({"kestrin-thumbs", 0}, grab_some);
    if (!helper) break;  // fewer helpers: the rest is grabbed here
    helpers.push_back(std::move(*helper));
  }
  grab_some();
  // The helpers hold references to wanted and next, so they must have ended before the results are
  // read or this function returns.
  for (Thread& helper : helpers) helper.join();

  // The cache lock is taken once per identifier, in request order.
  std::map<std::string, std::string> answer;
  for (Wanted& item : wanted) {
    if (item.picture) {
      cache.store(*item.id, *item.picture);
      answer[*item.id] = std::move(*item.picture);
    } else if (std::optional<std::string> cached = cache.find(*item.id)) {
      answer[*item.id] = std::move(*cached);
    }
  }
  return answer;
}

}  // namespace kestrin::capture
