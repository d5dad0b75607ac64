#pragma once

// Reads back the PNG and JPEG pictures the program writes, plain or as base64 data URLs.
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test_support {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // R,G,B(,A)
  int channels = 0;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
  }
};

// A decoded JPEG with what its headers say about the way it was written.
struct JpegPicture : Picture {
  bool jfif = false;
  bool progressive = false;
  int components = 0;
  int luma_h = 0, luma_v = 0, chroma_h = 0, chroma_v = 0;
};

inline std::vector<std::uint8_t> base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// The bytes after `prefix` decoded from base64; nullopt when the URL does not start with it.
inline std::optional<std::vector<std::uint8_t>> data_url_bytes(std::string_view url,
                                                               std::string_view prefix) {
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  return base64_decode(url.substr(prefix.size()));
}

// R,G,B,A.
inline std::optional<Picture> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), 4};
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  return picture;
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg reports errors by longjmp back here: this frame holds nothing that needs destroying.
inline bool read_jpeg(jpeg_decompress_struct* info, JpegFailure* failure,
                      const std::vector<std::uint8_t>* bytes, JpegPicture* out) {
  if (setjmp(failure->jump)) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes->data(), static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(info, TRUE);
  out->jfif = info->saw_JFIF_marker;
  out->progressive = info->progressive_mode;
  out->components = info->num_components;
  out->luma_h = info->comp_info[0].h_samp_factor;
  out->luma_v = info->comp_info[0].v_samp_factor;
  if (info->num_components >= 3) {
    out->chroma_h = info->comp_info[1].h_samp_factor;
    out->chroma_v = info->comp_info[2].v_samp_factor;
  }
  info->out_color_space = JCS_RGB;
  jpeg_start_decompress(info);
  out->width = info->output_width;
  out->height = info->output_height;
  out->channels = 3;
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row =
        out->pixels.data() + static_cast<std::size_t>(info->output_scanline) * out->width * 3;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// R,G,B.
inline std::optional<JpegPicture> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr i) {
    std::longjmp(reinterpret_cast<JpegFailure*>(i->err)->jump, 1);
  };
  JpegPicture picture;
  const bool ok = read_jpeg(&info, &failure, &bytes, &picture);
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return picture;
}

inline std::optional<Picture> decode_png_data_url(std::string_view url) {
  const auto bytes = data_url_bytes(url, "data:image/png;base64,");
  if (!bytes) return std::nullopt;
  return decode_png(*bytes);
}

inline std::optional<JpegPicture> decode_jpeg_data_url(std::string_view url) {
  const auto bytes = data_url_bytes(url, "data:image/jpeg;base64,");
  if (!bytes) return std::nullopt;
  return decode_jpeg(*bytes);
}

}  // namespace kestrin::test_support
