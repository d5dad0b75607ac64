/*
 * Checks the parsing and verification of minisign keys and signatures, using fresh key pairs from
 * the test support code. Most tests sign a small package, change the signature, the data or the
 * key, and send them through check, which parses both parts and then verifies. Others call the
 * parsers directly with files put together line by line. Where the reason for a refusal matters,
 * the error text is compared as well.
 */
#include "shell/updater_minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "updater_test_support.h"

namespace kestrin::shell::minisign {
namespace {

using testing::bytes_of;
using testing::MinisignKey;

const std::string kPackage = "#!/bin/sh\necho the new build\n";

// Line ends are dropped, so whoever rebuilds a file has to add them again. A signature file gives
// four lines: 0 the untrusted comment, 1 the signature, 2 the trusted comment, 3 the global
// signature.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream stream(file);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Stops at the first step that fails and returns its error: the key, then the signature, then the
// verification. The error text therefore tells how far the input got.
Result<void> check(const MinisignKey& key, const std::string& signature_base64,
                   const std::string& data) {
  auto public_key = parse_public_key_base64(key.pubkey_base64());
  if (!public_key) return std::move(public_key).take_error();
  auto signature = parse_signature_base64(signature_base64);
  if (!signature) return std::move(signature).take_error();
  return verify(*public_key, *signature, bytes_of(data));
}

TEST(Minisign, ConfiguredKeyHasTheShippedForm) {
  const MinisignKey key;
  const std::string base64 = key.pubkey_base64();
  // 152 Base64 characters stand for at most 114 bytes: the whole key file, comment line included,
  // is encoded once more as a single string.
  EXPECT_EQ(base64.size(), 152u);
  EXPECT_TRUE(parse_public_key_base64(base64).ok());
}

TEST(Minisign, AcceptsPrehashedSignatures) {
  const MinisignKey key;
  EXPECT_TRUE(check(key, key.sign_base64(kPackage), kPackage).ok());
  auto parsed = parse_signature_base64(key.sign_base64(kPackage));
  ASSERT_TRUE(parsed.ok());
  // The text comes without its "trusted comment: " prefix, and the tab inside it is kept.
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:kestrin.AppImage");
}

// The algorithm bytes are signed by nothing: a genuine prehashed signature relabelled as the
// legacy form would otherwise verify for a "package" that is the signed package's hash.
TEST(Minisign, RefusesTheLegacyFormAlsoWhenRelabelled) {
  const MinisignKey key;
  std::string line = decode_base64(lines_of(key.sign_file(kPackage, {}))[1]).value();
  ASSERT_EQ(line.substr(0, 2), "ED");
  // "ED" marks a prehashed signature and "Ed" the legacy form, so this one letter changes the
  // label and leaves the signature bytes alone.
  line[1] = 'd';
  auto file = lines_of(key.sign_file(kPackage, {}));
  file[1] = encode_base64(bytes_of(line));
  std::string relabelled;
  for (const std::string& part : file) relabelled += part + "\n";

  // The unkeyed 64-byte BLAKE2b hash, which is what a prehashed signature signs. The legacy form
  // signs the data directly, so with this hash as the data the relabelled signature would match.
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes_of(kPackage).data(), kPackage.size(), nullptr,
                     0);
  const std::string hash_package(reinterpret_cast<const char*>(hash.data()), hash.size());

  MinisignKey::SignOptions legacy;
  legacy.prehashed = false;
  // The first row is the one that would verify if the legacy form were accepted. The last is a
  // genuine legacy signature, refused just the same.
  const std::pair<std::string, std::string> cases[] = {
      {encode_base64(bytes_of(relabelled)), hash_package},
      {encode_base64(bytes_of(relabelled)), kPackage},
      {key.sign_base64(kPackage, legacy), kPackage},
  };
  for (const auto& [signature, data] : cases) {
    auto result = check(key, signature, data);
    ASSERT_FALSE(result.ok());
    // A plain mismatch would fail as well, so the text has to show that the form was the reason.
    EXPECT_NE(result.error().find("legacy form"), std::string::npos) << result.error();
  }
}

TEST(Minisign, AcceptsWindowsLineEnds) {
  const MinisignKey key;
  std::string file = key.sign_file(kPackage, {});
  std::string crlf;
  for (char c : file) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Parsed directly, because check expects the file wrapped in Base64.
  auto signature = parse_signature_file(crlf);
  ASSERT_TRUE(signature.ok()) << signature.error();
  auto public_key = parse_public_key_base64(key.pubkey_base64());
  ASSERT_TRUE(public_key.ok());
  // Parsing alone would not be enough: the global signature covers the trusted comment, so a \r
  // left at its end would make verification fail.
  EXPECT_TRUE(verify(*public_key, *signature, bytes_of(kPackage)).ok());
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  const MinisignKey key;
  const MinisignKey other;
  MinisignKey::SignOptions tampered;
  tampered.tampered_trusted_comment = "timestamp:1700000000\tfile:something-else";
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    // A part of the message that belongs to one kind of refusal. It keeps a row from passing for
    // the wrong reason, such as a foreign key reported as changed data.
    const char* error;
  } cases[] = {
      {"other data", key.sign_base64("other data"), kPackage, "does not match its signature"},
      {"one byte more", key.sign_base64(kPackage), kPackage + " ", "does not match its signature"},
      {"another key", other.sign_base64(kPackage), kPackage, "made with another key"},
      {"tampered trusted comment", key.sign_base64(kPackage, tampered), kPackage,
       "trusted comment does not match"},
  };
  for (const Case& c : cases) {
    auto result = check(key, c.signature, c.data);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
}

TEST(Minisign, RefusesMalformedFiles) {
  const MinisignKey key;
  const auto lines = lines_of(key.sign_file(kPackage, {}));
  // Ends each line with \n, the last one too, so that a row differs from a good file just in the
  // part it changes.
  const auto join = [](std::vector<std::string> parts) {
    std::string text;
    for (auto& part : parts) text += part + "\n";
    return text;
  };
  auto wrong_algorithm = decode_base64(lines[1]).value();
  wrong_algorithm[1] = 'x';
  // substr(4) removes one full Base64 group, so the rest still decodes, three bytes short. This
  // keeps the row apart from the one with an added "=", which breaks the encoding itself.
  const std::string signature_files[] = {
      "",
      join({lines[0], lines[1], lines[2]}),                      // no global signature
      join({"comment: x", lines[1], lines[2], lines[3]}),        // no untrusted comment
      join({lines[0], lines[1], "comment: x", lines[3]}),        // no trusted comment
      join({lines[0], lines[1] + "=", lines[2], lines[3]}),      // bad Base64
      join({lines[0], lines[1].substr(4), lines[2], lines[3]}),  // too short
      join({lines[0], encode_base64(bytes_of(wrong_algorithm)), lines[2], lines[3]}),
      join({lines[0], " " + lines[1], lines[2], lines[3]}),  // white space
      join({lines[0], lines[1], lines[2], lines[3], "extra"}),
  };
  for (const std::string& file : signature_files) {
    EXPECT_FALSE(parse_signature_file(file).ok()) << file;
  }

  const std::string key_file = decode_base64(key.pubkey_base64()).value();
  // Keeps its final \n, which has to come off before decoding and is added again for the changed
  // key.
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);
  auto key_bytes = decode_base64(key_line.substr(0, key_line.size() - 1)).value();
  key_bytes[1] = 'D';
  const std::string other_algorithm = encode_base64(bytes_of(key_bytes)) + "\n";
  // substr(8) drops two Base64 groups, six bytes, so that line too fails for its length and not
  // for its encoding.
  const std::string key_files[] = {
      "",
      key_line,                                                        // no comment line
      "untrusted comment: x\n" + key_line.substr(8),                   // too short
      "untrusted comment: x\n" + other_algorithm,                      // not Ed25519
      "untrusted comment: x\n" + key_line + "untrusted comment: y\n",  // extra line
  };
  for (const std::string& file : key_files) {
    EXPECT_FALSE(parse_public_key_file(file).ok()) << file;
  }
  // The underscore is not in the standard Base64 alphabet, so this text cannot pass as a key.
  EXPECT_FALSE(parse_public_key_base64("REPLACE_WITH_UPDATER_PUBLIC_KEY").ok());
  EXPECT_FALSE(parse_public_key_base64("").ok());
}

}  // namespace
}  // namespace kestrin::shell::minisign
