// Minisign signatures on libsodium: the release key, detached signatures of the prehashed
// kind, and the signing time in the authenticated trusted comment.
#include <sodium.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"
#include "util/jsonl.hpp"

namespace tovrand::updates {

using detail::trim;

namespace {

bool sodium_ready() {
  // Initialised once, even with several threads asking first; sodium_init returns 1 when already
  // started, which counts as ready.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Standard alphabet, padded; whitespace inside is refused.
Result<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return failf("invalid length {}", text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size());
    // Checked here so that the error can name the byte and its offset. "=" is let through in the
    // last two places; a bad order such as "AB=C" is left for libsodium to refuse below.
    if (!ok) return failf("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i);
  }
  // An upper bound, cut to the decoded length afterwards: "QUI=" reserves 3 bytes and keeps 2.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("invalid padding");
  out.resize(len);
  return out;
}

// The lines are views into s, so its text must outlive them. A closing newline adds no empty last
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// The parts of a minisign file after decoding; the untrusted comment is only checked for presence
// and not kept.
struct SignatureFile {
  std::string algorithm;  // "ED" prehashed, "Ed" legacy
  std::uint8_t key_id[8];
  std::uint8_t sig[64];
  std::string trusted_comment;
  std::uint8_t global_sig[64];
};

Result<SignatureFile> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  // Lines past the fourth are ignored.
  if (lines.size() < 4) return fail("incomplete signature file");
  if (!lines[0].starts_with("untrusted comment: ")) return fail("missing untrusted comment");
  auto sig = base64_decode(trim(lines[1]));
  if (!sig) return fail("invalid signature line: " + sig.error());
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (sig->size() != 74) return failf("invalid signature length {}", sig->size());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("missing trusted comment");
  auto global = base64_decode(trim(lines[3]));
  if (!global) return fail("invalid global signature line: " + global.error());
  if (global->size() != 64) return failf("invalid global signature length {}", global->size());
  SignatureFile f;
  f.algorithm = sig->substr(0, 2);
  // The legacy kind is parsed as well, so that verify_prehashed can refuse it with its own
  // message.
  if (f.algorithm != "ED" && f.algorithm != "Ed") return fail("unsupported signature algorithm");
  std::memcpy(f.key_id, sig->data() + 2, 8);
  std::memcpy(f.sig, sig->data() + 10, 64);
  // Kept byte for byte, without trim, because the global signature covers this exact text.
  f.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(f.global_sig, global->data(), 64);
  return f;
}

std::string key_id_hex(const std::uint8_t (&id)[8]) {
  // minisign shows the identifier as the little-endian number in upper-case hex
  std::string out;
  // Walks from the last byte to the first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

std::mutex g_pubkey_mu;
std::optional<std::string> g_pubkey;

}  // namespace

// Base64 in two layers: the whole key file is encoded, and its second line is encoded again
// inside.
Result<PublicKey> parse_public_key(std::string_view pubkey_base64) {
  auto decoded = base64_decode(trim(pubkey_base64));
  if (!decoded) return fail("pubkey base64 decode failed: " + decoded.error());
  if (!jsonl_valid_utf8(*decoded)) return fail("pubkey is not valid utf8: invalid utf-8 sequence");
  auto lines = split_lines(*decoded);
  auto bad = [](std::string why) { return fail("pubkey decode failed: " + why); };
  if (lines.size() < 2) return bad("incomplete public key file");
  if (!lines[0].starts_with("untrusted comment: ")) return bad("missing untrusted comment");
  auto key = base64_decode(trim(lines[1]));
  if (!key) return bad("invalid key line: " + key.error());
  // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key.
  if (key->size() != 42) return bad(fmt::format("invalid key length {}", key->size()));
  if (key->substr(0, 2) != "Ed") return bad("unsupported key algorithm");
  PublicKey pk;
  std::memcpy(pk.key_id, key->data() + 2, 8);
  std::memcpy(pk.key, key->data() + 10, 32);
  return pk;
}

// Takes the 64-byte hash instead of the data, and returns the trusted comment only once both
// signatures hold, so a caller may rely on its text.
Result<std::string> verify_prehashed(const std::uint8_t (&hash)[64], std::string_view signature_text,
                                     std::string_view pubkey_text) {
  if (!sodium_ready()) return fail("signature verification failed: libsodium did not start");
  auto pk = parse_public_key(pubkey_text);
  if (!pk) return fail(pk.error());
  auto decoded = base64_decode(trim(signature_text));
  if (!decoded) return fail("signature base64 decode failed: " + decoded.error());
  if (!jsonl_valid_utf8(*decoded)) return fail("signature is not valid utf8: invalid utf-8 sequence");
  auto sig = parse_signature_file(*decoded);
  if (!sig) return fail("signature decode failed: " + sig.error());
  auto refuse = [](std::string why) { return fail("signature verification failed: " + why); };
  if (sig->algorithm != "ED") return refuse("legacy signatures are not accepted");
  // The ids are not proof; comparing them gives a clearer message when the wrong key is in use.
  if (std::memcmp(sig->key_id, pk->key_id, 8) != 0)
    return refuse(fmt::format("signature key id {} does not match public key id {}", key_id_hex(sig->key_id),
                              key_id_hex(pk->key_id)));
  if (crypto_sign_verify_detached(sig->sig, hash, 64, pk->key) != 0) return refuse("signature does not match");
  // The second signature covers the first one followed by the comment, so a comment cannot be
  // moved over from another signature.
  std::string global(reinterpret_cast<const char*>(sig->sig), 64);
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_sig, reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk->key) != 0)
    return refuse("global signature does not match");
  return sig->trusted_comment;
}

Result<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // std::from_chars takes no plus sign, so a single one is dropped here; "++5" still fails in the
  // digit loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  for (char c : text)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For example 18446744073709551616, one above the largest 64-bit value.
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || p != text.data() + text.size()) return fail("invalid digit found in string");
  return v;
}

Result<std::uint64_t> trusted_comment_timestamp(std::string_view comment) {
  std::string_view rest = comment;
  while (true) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    // Fields are separated by tabs: "timestamp:1700000000\tfile:a" gives 1700000000. The first
    // timestamp field decides; if its number is bad, no later one is tried.
    if (field.starts_with("timestamp:")) {
      auto value = field.substr(10);
      auto n = parse_u64_decimal(value);
      if (!n) return failf("trusted comment timestamp {} is not a valid unix timestamp: {}", value, n.error());
      return *n;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return failf("trusted comment has no timestamp field: {}", comment);
}

Result<std::uint64_t> verify_release_signature(std::string_view data, std::string_view signature_text,
                                               std::string_view pubkey_text) {
  if (!sodium_ready()) return fail("signature verification failed: libsodium did not start");
  std::uint8_t hash[64];
  // An unkeyed 64-byte BLAKE2b hash, which is what minisign signs in the prehashed kind.
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  auto comment = verify_prehashed(hash, signature_text, pubkey_text);
  if (!comment) return fail(comment.error());
  return trusted_comment_timestamp(*comment);
}

Result<std::string> updater_public_key() {
  // The lock is held across loading, so simultaneous first callers load the key once.
  std::lock_guard lk(g_pubkey_mu);
  if (!g_pubkey) {
    // A build without a key cannot prove any release; each asking task fails, none aborts.
    auto key = config::updater_public_key(config::config_document(update_trust_settings()));
    // A failure is not stored, so the next call tries again.
    if (!key || trim(*key).empty()) return fail("updater public key missing: plugins.updater.pubkey");
    g_pubkey = *key;
  }
  return *g_pubkey;
}

void reset_updater_public_key_for_tests() {
  std::lock_guard lk(g_pubkey_mu);
  // The next updater_public_key call reads the configuration again.
  g_pubkey.reset();
}

}  // namespace tovrand::updates
