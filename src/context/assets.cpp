/*
 * Finds an embedded asset by path and expands its Brotli data into a new string. load looks up the
 * entry and hands it to decompress, which drives the streaming decoder with a growing output
 * buffer. Nothing is cached, so repeated loads repeat the work, and the error messages name the
 * asset's path.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace kestrin::context {
namespace {

// Lets unique_ptr destroy the decoder on each return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The decoder's name for what went wrong, "PADDING_1" and the like.
std::string decoder_error(const BrotliDecoderState* decoder) {
  std::string_view name = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder));
  if (name.starts_with('_')) name.remove_prefix(1);
  return std::string(name);
}

// Decodes straight into the result, growing it as the decoder asks. The buffer may reach
// one byte past the cap, so that an entry of exactly the cap still finishes.
Result<std::string> decompress(std::string_view path, std::span<const std::uint8_t> compressed) {
  const std::string step = "asset " + std::string(path);
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return make_error(step + ": out of memory for the decoder");

  constexpr std::size_t kBufferLimit = AssetStore::kMaxDecompressedBytes + 1;
  // Starts from a guess of four times the input: 10000 compressed bytes give a 40000-byte buffer,
  // 500 give the 4096 minimum.
  std::string text(std::clamp<std::size_t>(compressed.size() * 4, 4096, kBufferLimit), '\0');
  std::size_t written = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  for (;;) {
    // Worked out anew on each turn because resize may move the buffer; the offset in written stays
    // valid.
    auto* next_out = reinterpret_cast<std::uint8_t*>(text.data()) + written;
    std::size_t available_out = text.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = text.size() - available_out;
    if (written > AssetStore::kMaxDecompressedBytes) {
      return make_error(step + ": larger than 4 MiB once decompressed");
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return make_error(step + ": damaged data (bytes after the end)");
        text.resize(written);
        return text;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (text.size() == kBufferLimit) {
          return make_error(step + ": larger than 4 MiB once decompressed");
        }
        // Doubles until the limit cuts in: a full buffer of 3 MiB grows to 4 MiB plus one byte,
        // not to 6 MiB.
        text.resize(std::min(text.size() * 2, kBufferLimit));
        break;
      // The whole entry was offered on the first turn, so a decoder that still wants input has met
      // a truncated stream.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return make_error(step + ": damaged data (cut short)");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return make_error(step + ": damaged data (" + decoder_error(decoder.get()) + ")");
    }
  }
}

}  // namespace

Result<AssetStore::Asset> AssetStore::load(std::string_view path) const {
  const Entry* entry = find(path);
  if (!entry) return make_error("asset not found: " + std::string(path));
  auto bytes = decompress(path, entry->compressed);
  if (!bytes) return std::move(bytes).take_error();
  return Asset{std::string(entry->mime_type), std::move(*bytes)};
}

}  // namespace kestrin::context
