/*
 * Checks the picture scaling and colour conversion against slow, plain versions of the same
 * arithmetic, byte for byte. Random pictures go through each instruction-set path the processor
 * offers, with one to four workers, and each result must equal the plain one. The path is a shared
 * setting, so a scope guard selects it and puts the old one back. Further tests pin down known
 * placements and colours, sources that are empty or too short, and how the path and worker count
 * are picked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "capture/convert.h"

namespace kestrin::capture {
namespace {

// The scaler's arithmetic written out plainly, one sample at a time.
std::vector<std::uint8_t> reference_scale(const std::vector<std::uint8_t>& src, std::uint32_t pitch,
                                          std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                                          std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  // Everything starts as opaque black, which is what remains in the bars around the placed
  // picture.
  for (std::size_t i = 0; i < out.size(); i += 4) out[i + 3] = 255;
  const Placement p = letterbox_placement(sw, sh, w, h);
  for (std::uint64_t r = 0; r < p.dh; ++r) {
    // Integer division gives the source rows that destination row r covers. For 1080 rows onto
    // 720, row 0 covers only source row 0, and row 1 covers rows 1 and 2.
    const std::uint64_t t = r * sh / p.dh, e = (r + 1) * sh / p.dh;
    // When enlarging, both ends can fall on the same row: one row onto two gives t = 0 and e = 0.
    // Taking at least t + 1 keeps one row to read, and the limit keeps the span inside the source.
    const std::uint64_t span_y = std::min<std::uint64_t>(std::max(t + 1, e), sh) - t;
    // At most three rows are sampled however long the span is, and columns work the same way, so a
    // pixel averages at most nine samples.
    const std::uint64_t ny = span_y == 0 ? 1 : std::min<std::uint64_t>(span_y, 3);
    for (std::uint64_t u = 0; u < p.dw; ++u) {
      const std::uint64_t v = u * sw / p.dw, f = (u + 1) * sw / p.dw;
      const std::uint64_t span_x = std::min<std::uint64_t>(std::max(v + 1, f), sw) - v;
      const std::uint64_t nx = span_x == 0 ? 1 : std::min<std::uint64_t>(span_x, 3);
      std::uint64_t sums[3] = {};
      for (std::uint64_t i = 0; i < ny; ++i) {
        for (std::uint64_t k = 0; k < nx; ++k) {
          // The samples are spread over the span by integer steps: a span of 5 reads offsets 0, 1
          // and 3. The row step is the pitch and not the width, so padding at the row ends is
          // skipped.
          const std::uint64_t at = (t + i * span_y / ny) * pitch + (v + k * span_x / nx) * 4;
          for (int c = 0; c < 3; ++c) sums[c] += src[at + c];
        }
      }
      std::uint8_t* px = &out[((p.y0 + r) * w + p.x0 + u) * 4];
      // The mean is cut off, not rounded, and the tested code must do the same to match.
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(sums[c] / (nx * ny));
      px[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> reference_nv12(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                         std::uint32_t h) {
  // One byte of luma per pixel, then half as many bytes of chroma. Width and height must be even,
  // since each chroma pair stands for a block of 2 x 2 pixels.
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const std::uint8_t* p = &bgra[i * 4];
    // For white the weighted sum is 220 * 255 + 128 = 56228, which shifts down to 219 and gives
    // 235 with the offset. The result therefore stays between 16 and 235.
    out[i] = static_cast<std::uint8_t>(((47U * p[2] + 157U * p[1] + 16U * p[0] + 128U) >> 8) + 16U);
  }
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      int s[3] = {};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          for (int c = 0; c < 3; ++c) s[c] += bgra[((2 * cy + dy) * w + 2 * i + dx) * 4 + c];
        }
      }
      // Each channel's mean is cut to a whole number before weighting. Weighting the sums first
      // would round differently.
      const int b = s[0] >> 2, g = s[1] >> 2, r = s[2] >> 2;
      // The sum can be negative, and the shift then rounds down: pure red gives -6502 >> 8 = -26,
      // so u becomes 102. The blue, green and red weights add up to -1 here, which is why white
      // gives 127 and not 128.
      int u = (112 * b - 87 * g - 26 * r + 128) >> 8;
      int v = (112 * r - 102 * g - 10 * b + 128) >> 8;
      u = std::min(std::max(u, -128) + 128, 255);
      v = std::min(std::max(v, -128) + 128, 255);
      // Chroma rows are as wide in bytes as luma rows, because u and v alternate within them.
      out[std::size_t{w} * h + cy * w + 2 * i] = static_cast<std::uint8_t>(u);
      out[std::size_t{w} * h + cy * w + 2 * i + 1] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on each run, so a failing case can be repeated.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Every instruction-set path this processor has, each selected for the length of one scope.
std::vector<ConvertPath> available_paths() {
  std::vector<ConvertPath> paths;
  for (ConvertPath path : {ConvertPath::portable, ConvertPath::sse2, ConvertPath::avx2}) {
    if (convert_path_available(path)) paths.push_back(path);
  }
  return paths;
}

// Restores the previous path when the scope ends, also when a failed ASSERT returns early. A path
// left behind would affect later tests, among them the one that expects the best path to be
// active. Copying is ruled out so that the restore happens once.
class UsePath {
 public:
  explicit UsePath(ConvertPath path) : before_(convert_path()) {
    EXPECT_TRUE(set_convert_path(path));
  }
  ~UsePath() { set_convert_path(before_); }
  UsePath(const UsePath&) = delete;
  UsePath& operator=(const UsePath&) = delete;

 private:
  ConvertPath before_;
};

// Scale cases: the placement examples, every reduction kind (1:1, 2:1, 3:2, 4:3, 3:1, beyond
// 3, enlarging), odd sizes and padded rows so that the vector loops have tails.
struct ScaleCase {
  std::uint32_t sw, sh, pitch_pad, w, h;
};
constexpr ScaleCase kScaleCases[] = {
    {1920, 1080, 0, 1280, 720},
    {1000, 500, 16, 1280, 720},
    {1080, 1920, 0, 1280, 720},
    {1920, 1080, 4, 852, 480},
    {2000, 1, 0, 1280, 720},
    {333, 177, 12, 102, 60},
    {97, 61, 0, 640, 360},
    {3840, 2160, 0, 1280, 720},
    {801, 601, 8, 800, 600},
    {3, 3, 0, 2, 2},
    {1, 1, 0, 4, 2},
    {4000, 30, 0, 1280, 720},
    {2560, 1440, 0, 1920, 1080},
    {3840, 2160, 4, 1920, 1080},
    {642, 362, 0, 642, 362},
    {646, 366, 20, 322, 182},
    {1279, 719, 0, 426, 240},
    {1366, 768, 0, 1280, 720},
    {37, 1023, 4, 64, 36},
    {660, 372, 8, 330, 186},
    {1000, 600, 0, 400, 240},
    {1203, 601, 0, 802, 600},
    {808, 500, 4, 606, 400},
    {10007, 13, 0, 30, 20},
};

TEST(LetterboxPlacement, CentresOnEvenCoordinates) {
  struct Case {
    std::uint32_t sw, sh, w, h;
    Placement place;
  };
  // Sizes round down to even numbers, with 2 as the smallest, and so do the offsets. 1080x1920
  // into 1280x720 would be 405 wide, so it gets 404 and starts at (1280 - 404) / 2 = 438. A height
  // of 478 in 480 leaves an offset of 1, which becomes 0.
  const Case cases[] = {
      {1920, 1080, 1280, 720, {1280, 720, 0, 0}},  {1000, 500, 1280, 720, {1280, 640, 0, 40}},
      {1080, 1920, 1280, 720, {404, 720, 438, 0}}, {1920, 1080, 852, 480, {852, 478, 0, 0}},
      {2000, 1, 1280, 720, {1280, 2, 0, 358}},     {100, 50, 1280, 720, {1280, 640, 0, 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letterbox_placement(c.sw, c.sh, c.w, c.h), c.place) << c.sw << "x" << c.sh;
  }
}

TEST(ScaleLetterbox, MatchesThePlainArithmeticOnEveryPathAndWorkerCount) {
  std::uint32_t seed = 1;
  for (const auto& c : kScaleCases) {
    const std::uint32_t pitch = c.sw * 4 + c.pitch_pad;
    const auto src = random_bytes(std::size_t{pitch} * c.sh, seed++);
    const auto expected = reference_scale(src, pitch, c.sw, c.sh, c.w, c.h);
    for (ConvertPath path : available_paths()) {
      UsePath use(path);
      for (unsigned workers = 1; workers <= 4; ++workers) {
        // The filler value makes any byte the scaler fails to write show up, in the bars too. Some
        // cases have only two output rows, fewer than the highest worker count.
        std::vector<std::uint8_t> out(std::size_t{c.w} * c.h * 4, 0x5A);
        scale_letterbox(src, pitch, c.sw, c.sh, out, c.w, c.h, workers);
        ASSERT_EQ(out, expected) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h << " path "
                                 << int(path) << " with " << workers << " workers";
      }
    }
  }
}

TEST(ScaleToNv12, IsTheTwoPassesInOne) {
  std::uint32_t seed = 50;
  for (const auto& c : kScaleCases) {
    const std::uint32_t pitch = c.sw * 4 + c.pitch_pad;
    const auto src = random_bytes(std::size_t{pitch} * c.sh, seed++);
    // The bars are converted as well, so they must come out as black in NV12 and not as zeros.
    const auto expected =
        reference_nv12(reference_scale(src, pitch, c.sw, c.sh, c.w, c.h), c.w, c.h);
    for (ConvertPath path : available_paths()) {
      UsePath use(path);
      for (unsigned workers = 1; workers <= 4; ++workers) {
        std::vector<std::uint8_t> out(expected.size(), 0x5A);
        scale_to_nv12(src, pitch, c.sw, c.sh, out, c.w, c.h, workers);
        ASSERT_EQ(out, expected) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h << " path "
                                 << int(path) << " with " << workers << " workers";
      }
    }
  }
}

TEST(ScaleToNv12, LeavesTheDestinationAloneForAnEmptyOrTooShortSource) {
  std::vector<std::uint8_t> out(16 * 8 * 3 / 2, 0x33);
  const std::vector<std::uint8_t> src(64, 0xFF);
  scale_to_nv12(src, 16, 0, 4, out, 16, 8, 2);
  scale_to_nv12(src, 16, 4, 0, out, 16, 8, 2);
  // A row of 20 pixels needs 80 bytes and the source has 64.
  scale_to_nv12(src, 16, 20, 4, out, 16, 8, 2);  // not even one row of 20 pixels
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x33; }));
}

TEST(ScaleLetterbox, LeavesTheDestinationAloneForAnEmptySource) {
  std::vector<std::uint8_t> out(16 * 8 * 4, 0x33);
  const std::vector<std::uint8_t> src(64, 0xFF);
  scale_letterbox(src, 16, 0, 0, out, 16, 8, 2);
  scale_letterbox(src, 16, 4, 0, out, 16, 8, 2);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x33; }));
}

TEST(ScaleLetterbox, TransparentPixelsComeOutOpaqueAndShortBuffersAreNotOverread) {
  // Four transparent white pixels, the buffer one row short of 2 x 3.
  const std::vector<std::uint8_t> src(2 * 4 * 2, 0xFF);
  std::vector<std::uint8_t> with_alpha = src;
  for (std::size_t i = 3; i < with_alpha.size(); i += 4) with_alpha[i] = 0;
  std::vector<std::uint8_t> out(2 * 2 * 4, 0);
  // The height says three rows but the buffer holds two. The output must still be white and opaque
  // throughout, so neither the missing row nor the zero alpha may leave a trace.
  scale_letterbox(with_alpha, 8, 2, 3, out, 2, 2, 1);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xFF));
}

TEST(BgraToNv12, ColourValues) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 127, 128}, {0, 0, 255, 63, 102, 240},
      {0, 255, 0, 172, 41, 26}, {255, 0, 0, 32, 240, 118},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgra(2 * 2 * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      // Alpha is zero in each case and must have no effect on the result.
      bgra[i] = c.b, bgra[i + 1] = c.g, bgra[i + 2] = c.r, bgra[i + 3] = 0;
    }
    std::vector<std::uint8_t> nv12(6);
    bgra_to_nv12(bgra, 2, 2, nv12, 1);
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}))
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // Black, white, black, white: the chroma mean is 510 >> 2 = 127 in each channel.
  std::vector<std::uint8_t> checker = {0, 0, 0, 255, 255, 255, 255, 255,
                                       0, 0, 0, 255, 255, 255, 255, 255};
  std::vector<std::uint8_t> nv12(6);
  bgra_to_nv12(checker, 2, 2, nv12, 1);
  // With 127 in each channel the u sum is -127 + 128 = 1, which shifts to 0 and gives 128, unlike
  // the 127 of full white.
  EXPECT_EQ(nv12[4], 128);
  EXPECT_EQ(nv12[5], 128);
  EXPECT_EQ(nv12, reference_nv12(checker, 2, 2));
}

TEST(BgraToNv12, MatchesThePlainArithmeticOnEveryPathAndWorkerCount) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {2, 2},      {6, 2},     {8, 8},  {18, 14}, {130, 6}, {852, 478},
      {1280, 720}, {34, 1082}, {16, 4}, {30, 10}, {46, 2},  {2, 40}};
  std::uint32_t seed = 100;
  for (const auto& [w, h] : sizes) {
    const auto bgra = random_bytes(std::size_t{w} * h * 4, seed++);
    const auto expected = reference_nv12(bgra, w, h);
    for (ConvertPath path : available_paths()) {
      UsePath use(path);
      for (unsigned workers = 1; workers <= 4; ++workers) {
        std::vector<std::uint8_t> out(expected.size(), 0x77);
        bgra_to_nv12(bgra, w, h, out, workers);
        ASSERT_EQ(out, expected) << w << "x" << h << " path " << int(path) << " with " << workers
                                 << " workers";
      }
    }
  }
}

TEST(ConvertPath, TheBestPathIsChosenAndMissingOnesAreRefused) {
  EXPECT_TRUE(convert_path_available(ConvertPath::portable));
#if defined(__x86_64__)
  EXPECT_TRUE(convert_path_available(ConvertPath::sse2));
  EXPECT_EQ(convert_path_available(ConvertPath::avx2), __builtin_cpu_supports("avx2") != 0);
  if (!convert_path_available(ConvertPath::avx2)) {
    // A refused request must also leave the current path as it was.
    EXPECT_FALSE(set_convert_path(ConvertPath::avx2));
    EXPECT_EQ(convert_path(), ConvertPath::sse2);
  } else {
    EXPECT_EQ(convert_path(), ConvertPath::avx2);
  }
#endif
}

TEST(WorkerCount, FromTheProcessorCount) {
  // Zero is what the standard library reports when the processor count is unknown, and two workers
  // are used then. Larger counts stop at four.
  EXPECT_EQ(worker_count_for(0), 2U);
  EXPECT_EQ(worker_count_for(1), 1U);
  EXPECT_EQ(worker_count_for(3), 3U);
  EXPECT_EQ(worker_count_for(16), 4U);
  EXPECT_GE(worker_count(), 1U);
  EXPECT_LE(worker_count(), 4U);
}

}  // namespace
}  // namespace kestrin::capture
