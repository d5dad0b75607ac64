#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// Minisign keys and signatures (Ed25519, libsodium), as the update packages are signed.
namespace kestrin::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Only the prehashed form ("ED": the signature covers the file's BLAKE2b-512 hash) is
// accepted. The algorithm bytes are covered by no signature, so accepting the legacy form
// ("Ed": the file itself signed) too would let anyone relabel a prehashed signature and pass
// off the 64-byte hash as the package.
struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;                      // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The text of a public-key file: an "untrusted comment: " line, then the key line.
Result<PublicKey> parse_public_key_file(std::string_view text);
// Standard Base64 (with padding) of a public-key file, as the program's configuration holds it.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a signature file: untrusted comment, signature line, trusted comment, global
// signature line. A legacy-form signature is refused.
Result<Signature> parse_signature_file(std::string_view text);
Result<Signature> parse_signature_base64(std::string_view base64);

// Checks that signature was made by key over data, trusted comment included.
Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data);

// Standard Base64 with padding; nothing else (no white space) is accepted.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kestrin::shell::minisign
