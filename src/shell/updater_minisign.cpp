#include "shell/updater_minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kestrin::shell::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// libsodium must be set up once before any other call; it is safe to call again.
Result<void> sodium_ready() {
  static const int status = sodium_init();
  if (status < 0) return make_error("signature: the crypto library could not start");
  return {};
}

// The file's lines without their line ends; empty lines at the end are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Minisign shows a key id as its 8 bytes read as a little-endian number, in hexadecimal.
std::string key_id_text(const KeyId& id) {
  std::string text;
  char digits[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

Result<std::string> decode_line(std::string_view line, std::size_t expected_bytes,
                                std::string_view what) {
  auto bytes = decode_base64(line);
  if (!bytes) return make_error(std::string(what) + ": " + bytes.error());
  if (bytes->size() != expected_bytes) {
    return make_error(std::string(what) + ": " + std::to_string(bytes->size()) +
                      " bytes instead of " + std::to_string(expected_bytes));
  }
  return bytes;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).take_error();
  if (text.empty()) return make_error("empty Base64 text");
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return make_error("not valid Base64");
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  if (!sodium_ready()) return {};
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return make_error("public key: not a minisign public-key file");
  }
  auto bytes = decode_line(lines[1], kPublicKeyBytes, "public key");
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->compare(0, 2, "Ed") != 0) return make_error("public key: not an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return make_error("public key: " + text.error());
  return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return make_error("signature: not a minisign signature file");
  }
  auto bytes = decode_line(lines[1], kSignatureBytes, "signature");
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->compare(0, 2, "Ed") == 0) {
    return make_error(
        "signature: the legacy form (\"Ed\", the file signed without prehashing) is not "
        "accepted; sign the package with minisign's default, prehashed form");
  }
  if (bytes->compare(0, 2, "ED") != 0) return make_error("signature: unknown signature algorithm");
  Signature signature;
  std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_line(lines[3], signature.global_signature.size(), "trusted comment");
  if (!global) return std::move(global).take_error();
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Result<Signature> parse_signature_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return make_error("signature: " + text.error());
  return parse_signature_file(*text);
}

Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).take_error();
  if (signature.key_id != key.key_id) {
    return make_error("signature: made with another key (key id " + key_id_text(signature.key_id) +
                      ", expected " + key_id_text(key.key_id) + ")");
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                  key.key.data()) != 0) {
    return make_error("signature: the package does not match its signature");
  }
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return make_error("signature: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace kestrin::shell::minisign
