#pragma once
// A minisign signer for tests, on libsodium: key pairs with any key id, signatures of
// both kinds (prehashed and legacy) with any trusted comment, in the release storage's
// form (the signature file as base64 text).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrand::test {

class MinisignKey {
 public:
  // A fresh key pair; the id is random unless given.
  static MinisignKey generate();
  static MinisignKey generate(std::array<std::uint8_t, 8> key_id);

  // The public-key file text ("untrusted comment: …\n<base64 key>\n").
  std::string public_key_file() const;
  // That file as base64: the form of the `updaterPubkey` setting.
  std::string public_key_base64() const;
  // The signature file text.
  std::string signature_file(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // That file as base64: the body of a ".sig" document.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // A trusted comment with the given signing time.
  static std::string comment_at(std::uint64_t unix_time, std::string_view file = "manifest.json");

  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

std::string base64_encode(std::string_view bytes);

}  // namespace tovrand::test
