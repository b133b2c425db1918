/*
 * Builds minisign key and signature texts from libsodium Ed25519 key pairs. The eight-byte key id
 * goes in front of both the public key and the signature, which is how a verifier pairs them. A
 * signature file holds two signatures by the same secret key: one for the data, one that ties the
 * trusted comment to the first. The base64 forms encode the finished file text once more, so their
 * payload is base64 inside base64.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tovrand::test {

std::string base64_encode(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // The length macro counts a terminating NUL: three input bytes give 5, of which 4 characters
  // remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignKey MinisignKey::generate() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::array<std::uint8_t, 8> id{};
  randombytes_buf(id.data(), id.size());
  return generate(id);
}

MinisignKey MinisignKey::generate(std::array<std::uint8_t, 8> key_id) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  MinisignKey k;
  k.key_id = key_id;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  return k;
}

std::string MinisignKey::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  std::string id_hex;
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 02 … 08
  // read 0807060504030201.
  for (int i = 7; i >= 0; --i) id_hex += fmt::format("{:02X}", key_id[static_cast<std::size_t>(i)]);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex, base64_encode(raw));
}

std::string MinisignKey::public_key_base64() const { return base64_encode(public_key_file()); }

std::string MinisignKey::signature_file(std::string_view data, std::string_view trusted_comment,
                                        bool prehashed) const {
  std::uint8_t sig[64];
  if (prehashed) {
    std::uint8_t hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
  }
  // The two letters tell a verifier what was signed: "ED" the 64-byte BLAKE2b hash, "Ed" the data
  // itself.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the 64 raw signature bytes followed by the comment's text alone,
  // without its "trusted comment: " label or newline.
  std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
  global_input += trusted_comment;
  std::uint8_t global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), sk.data());
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64_encode(line), trusted_comment,
                     base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)));
}

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  return base64_encode(signature_file(data, trusted_comment, prehashed));
}

std::string MinisignKey::comment_at(std::uint64_t unix_time, std::string_view file) {
  return fmt::format("timestamp:{}\tfile:{}\thashed", unix_time, file);
}

}  // namespace tovrand::test
