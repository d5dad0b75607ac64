// Any bytes as a minisign signature file and public-key file, as text and as Base64: no crash,
// no sanitizer report, and a signature that parses never verifies with a key it does not name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/updater_minisign.h"

using namespace kestrin::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signature = minisign::parse_signature_file(text);
  (void)minisign::parse_signature_base64(text);
  auto key = minisign::parse_public_key_file(text);
  (void)minisign::parse_public_key_base64(text);
  if (signature) {
    minisign::PublicKey other;
    other.key_id = signature->key_id;
    other.key_id[0] ^= 1;
    if (minisign::verify(other, *signature, {data, size})) __builtin_trap();
  }
  if (key && signature && key->key_id == signature->key_id) {
    (void)minisign::verify(*key, *signature, {data, size});
  }
  return 0;
}
