/*
 * Turns bytes from OpenSSL's RAND_bytes into strings, throwing when the source fails, so no caller
 * gets a weaker value.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace tovrand {

namespace {
void fill(unsigned char* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("system random source failed");
}
}  // namespace

std::string random_string(std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  const unsigned k = static_cast<unsigned>(alphabet.size());
  // With 62 characters, 256 % 62 is 8 and the limit 248: bytes 248 to 255 are dropped, leaving
  // four bytes for each character. The alphabet must hold 1 to 256 characters.
  const unsigned limit = 256 - (256 % k);  // bytes at or above this would bias the draw
  while (out.size() < n) {
    std::array<unsigned char, 64> buf;
    fill(buf.data(), buf.size());
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % k]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b;
  fill(b.data(), b.size());
  // The top four bits become the version, 4, and in byte 8 the top two become the variant, 10:
  // 0xAB turns into 0x4B, 0xFF into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

std::string random_hex(std::size_t n_bytes) {
  std::string s;
  std::array<unsigned char, 1> b;
  for (std::size_t i = 0; i < n_bytes; ++i) {
    fill(b.data(), 1);
    s += fmt::format("{:02x}", b[0]);
  }
  return s;
}

}  // namespace tovrand
