// The trust layer of self-updates: minisign signatures on libsodium, capped fetches, the
// update floor and the guards against rollback and stale manifests.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/jsonl.hpp"

#ifndef TOVRAND_BUILD_UNIX_TIME
#define TOVRAND_BUILD_UNIX_TIME ""
#endif

namespace tovrand::updates {

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool sodium_ready() {
  // A function-local static: the first caller starts libsodium, the others wait for and share its
  // answer. A negative return is the only failure, as 1 means it was already running.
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
    if (!ok) return failf("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i);
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  // With no end pointer given, libsodium also fails on characters left over, so a partial decode
  // cannot pass.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("invalid padding");
  out.resize(len);
  return out;
}

// Splits at "\n" and drops one "\r" before it, so files with Windows line ends read the same. The
// views share the input's memory.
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

// key_id names the signing key, sig covers the hash of the signed data, and global_sig covers sig
// followed by trusted_comment, which ties the comment to this one signature.
struct SignatureFile {
  std::string algorithm;  // "ED" prehashed, "Ed" legacy
  std::uint8_t key_id[8];
  std::uint8_t sig[64];
  std::string trusted_comment;
  std::uint8_t global_sig[64];
};

Result<SignatureFile> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
  // Further lines are ignored.
  if (lines.size() < 4) return fail("incomplete signature file");
  if (!lines[0].starts_with("untrusted comment: ")) return fail("missing untrusted comment");
  auto sig = base64_decode(trim(lines[1]));
  if (!sig) return fail("invalid signature line: " + sig.error());
  // The size is fixed before the memcpy calls below, which read up to byte 74 without a check of
  // their own.
  if (sig->size() != 74) return failf("invalid signature length {}", sig->size());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("missing trusted comment");
  auto global = base64_decode(trim(lines[3]));
  if (!global) return fail("invalid global signature line: " + global.error());
  if (global->size() != 64) return failf("invalid global signature length {}", global->size());
  SignatureFile f;
  f.algorithm = sig->substr(0, 2);
  if (f.algorithm != "ED" && f.algorithm != "Ed") return fail("unsupported signature algorithm");
  std::memcpy(f.key_id, sig->data() + 2, 8);
  std::memcpy(f.sig, sig->data() + 10, 64);
  // Only the fixed lead-in is cut off; spaces at the end stay, as trimming them could break the
  // global signature.
  f.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(f.global_sig, global->data(), 64);
  return f;
}

std::string key_id_hex(const std::uint8_t (&id)[8]) {
  // minisign shows the identifier as the little-endian number in upper-case hex
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

// Guards g_pubkey, which is filled on the first success and kept until the test reset.
std::mutex g_pubkey_mu;
std::optional<std::string> g_pubkey;

std::mutex g_build_mu;
// Three states: unset uses the compiled-in text, set to a string uses that string, set to nullopt
// acts as a build without any.
std::optional<std::optional<std::string>> g_build_text_override;
std::once_flag g_build_warn_once;

}  // namespace


// url and cap are taken by value so that the coroutine frame owns them; client is a reference and
// must outlive the task.
Task<Result<std::string>> fetch_capped(HttpClient& client, std::string url, std::uint64_t cap) {
  HttpRequest req;
  req.url = std::move(url);
  req.connect_timeout_ms = kUpdateFetchTimeoutSecs * 1000;
  req.total_timeout_ms = kUpdateFetchTimeoutSecs * 1000;
  req.max_response_bytes = cap;
  // announced tells a size taken from the Content-Length header apart from one counted in the
  // body.
  req.too_large_text = [](std::uint64_t bytes, std::uint64_t c, bool announced) {
    return announced ? fmt::format("content-length {} exceeds cap of {} bytes", bytes, c)
                     : fmt::format("body of {} bytes exceeds cap of {} bytes", bytes, c);
  };
  // Copied before the request is moved away, because the status message below still needs the
  // address.
  std::string shown = req.url;
  auto r = co_await client.send_async(std::move(req));
  if (!r) co_return fail(r.error());
  // Statuses outside 400 to 599 count as success here and hand back their body.
  if (r->status >= 400 && r->status <= 599)
    co_return failf("HTTP status {} for url ({})", r->status_line(), shown);
  co_return std::move(r->body);
}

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
  // The key line is 42 bytes: algorithm at 0, key id at 2, Ed25519 key from 10 on.
  if (key->size() != 42) return bad(fmt::format("invalid key length {}", key->size()));
  if (key->substr(0, 2) != "Ed") return bad("unsupported key algorithm");
  PublicKey pk;
  std::memcpy(pk.key_id, key->data() + 2, 8);
  std::memcpy(pk.key, key->data() + 10, 32);
  return pk;
}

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
  // The legacy kind signs the file itself, while this function has only its hash, so it could not
  // be checked here.
  if (sig->algorithm != "ED") return refuse("legacy signatures are not accepted");
  // Tested before the signature so that a release signed with another key is reported as such,
  // with both ids, and not as a damaged file.
  if (std::memcmp(sig->key_id, pk->key_id, 8) != 0)
    return refuse(fmt::format("signature key id {} does not match public key id {}", key_id_hex(sig->key_id),
                              key_id_hex(pk->key_id)));
  if (crypto_sign_verify_detached(sig->sig, hash, 64, pk->key) != 0) return refuse("signature does not match");
  // 64 bytes of signature followed by the comment; a changed timestamp makes this second check
  // fail.
  std::string global(reinterpret_cast<const char*>(sig->sig), 64);
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_sig, reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk->key) != 0)
    return refuse("global signature does not match");
  return sig->trusted_comment;
}

Result<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // At most one plus is dropped: "+12" gives 12, and "+" alone is reported as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  for (char c : text)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || p != text.data() + text.size()) return fail("invalid digit found in string");
  return v;
}

Result<std::uint64_t> trusted_comment_timestamp(std::string_view comment) {
  std::string_view rest = comment;
  while (true) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    // The name must stand at the start of a field. In "file:x\ttimestamp:5" the loop skips the
    // first field and returns 5.
    if (field.starts_with("timestamp:")) {
      auto value = field.substr(10);
      auto n = parse_u64_decimal(value);
      if (!n) return failf("trusted comment timestamp {} is not a valid unix timestamp: {}", value, n.error());
      return *n;
    }
    // npos + 1 is 0, so without this exit the loop would never move on.
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return failf("trusted comment has no timestamp field: {}", comment);
}

Result<std::uint64_t> verify_release_signature(std::string_view data, std::string_view signature_text,
                                               std::string_view pubkey_text) {
  if (!sodium_ready()) return fail("signature verification failed: libsodium did not start");
  std::uint8_t hash[64];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  auto comment = verify_prehashed(hash, signature_text, pubkey_text);
  if (!comment) return fail(comment.error());
  return trusted_comment_timestamp(*comment);
}

Result<std::string> updater_public_key() {
  std::lock_guard lk(g_pubkey_mu);
  // Only a found key is cached; a missing one is looked up again at the next call.
  if (!g_pubkey) {
    // A build without a key cannot prove any release; each asking task fails, none aborts.
    auto key = config::updater_public_key(config::config_document(settings()));
    if (!key || trim(*key).empty()) return fail("updater public key missing: plugins.updater.pubkey");
    g_pubkey = *key;
  }
  return *g_pubkey;
}

void reset_updater_public_key_for_tests() {
  std::lock_guard lk(g_pubkey_mu);
  g_pubkey.reset();
}

// ---- Floor ---------------------------------------------------------------------------

std::optional<std::filesystem::path> update_floor_path() {
  // Without the folder there is no path; reading then gives an empty floor and writing does
  // nothing.
  auto dir = app_data_dir();
  if (!dir) {
    app_logf("[tovrand:update] stage=rollback status=error err=no app data dir: {}", dir.error());
    return std::nullopt;
  }
  return *dir / "update_floor.json";
}

UpdateFloor parse_update_floor(std::string_view text) {
  // The strict reader refuses a member given twice, so such a file reads as empty.
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return {};
  UpdateFloor f;
  if (auto it = doc->find("verified_version"); it != doc->end() && !it->is_null()) {
    // One member of the wrong kind discards the whole floor, while null or absence leaves just
    // that member unset.
    if (!it->is_string()) return {};
    f.verified_version = it->get<std::string>();
  }
  if (auto it = doc->find("verified_timestamp"); it != doc->end() && !it->is_null()) {
    // Lets in whole numbers from 0 up; -1, 1.5 and "5" in quotes give an empty floor.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return {};
    f.verified_timestamp = it->get<std::uint64_t>();
  }
  return f;
}

std::string serialize_update_floor(const UpdateFloor& floor) {
  // dump_json adds the quotes and escapes, so the version text cannot break the document.
  std::string version = floor.verified_version ? dump_json(Json(*floor.verified_version)) : "null";
  std::string time = floor.verified_timestamp ? std::to_string(*floor.verified_timestamp) : "null";
  // Doubled braces are fmt's way to print one. An unset member is written as null, which
  // parse_update_floor reads back as unset.
  return fmt::format("{{\n  \"verified_version\": {},\n  \"verified_timestamp\": {}\n}}", version, time);
}

UpdateFloor read_update_floor() {
  auto path = update_floor_path();
  if (!path) return {};
  auto text = read_file_if_exists(*path);
  // A failed read and an absent file are treated alike: no floor.
  if (!text || !*text) return {};
  return parse_update_floor(**text);
}

void write_update_floor(const UpdateFloor& floor) {
  auto path = update_floor_path();
  if (!path) return;
  // Through a temporary file: a crash mid-write must not leave a half floor behind.
  (void)write_file_atomic(*path, serialize_update_floor(floor));
}

// ---- Guards --------------------------------------------------------------------------

Status check_manifest_rollback(std::string_view advertised, const std::optional<std::string>& floor_version,
                               std::string_view current) {
  std::string_view rest = advertised;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // An unreadable version must stop here, because is_newer_version would call neither floor nor
  // current newer than it.
  if (!is_valid_version(rest)) return failf("manifest rollback rejected: advertised {} is not valid semver", advertised);
  if (floor_version && is_newer_version(*floor_version, advertised))
    return failf("manifest rollback rejected: advertised {}, floor {}", advertised, *floor_version);
  // The running version is a floor too, which holds even when none was stored: 2.1.0 refuses an
  // advertised 2.0.9.
  if (is_newer_version(current, advertised))
    return failf("manifest rollback rejected: advertised {}, floor {}", advertised, current);
  return {};
}

Status check_manifest_freshness(std::uint64_t signed_time, std::optional<std::uint64_t> floor_time,
                                std::optional<std::uint64_t> build_time) {
  // Equal passes, so the same manifest can be checked again: floor 500 refuses 499 and accepts
  // 500. An unset floor skips the test.
  if (floor_time && signed_time < *floor_time)
    return failf("manifest freshness rejected: signed {}, floor {}", signed_time, *floor_time);
  if (build_time && signed_time < *build_time)
    return failf("manifest freshness rejected: signed {}, build {}", signed_time, *build_time);
  return {};
}

std::optional<std::uint64_t> log_freshness_future_warning(std::string_view label, std::optional<std::uint64_t> time,
                                                          std::uint64_t now) {
  if (!time) return std::nullopt;
  // Tests whether the sum would pass UINT64_MAX without computing it; if so, the limit is the
  // maximum and no time counts as future.
  std::uint64_t limit = now > UINT64_MAX - kFutureTimestampSlackSecs ? UINT64_MAX : now + kFutureTimestampSlackSecs;
  if (*time <= limit) return time;
  app_logf("[tovrand:update] stage=freshness status=warn err={} timestamp in the future, ignored", label);
  // A caller that uses the result as a floor then has none, instead of one that no present
  // manifest could reach.
  return std::nullopt;
}

void set_build_unix_time_text_for_tests(std::optional<std::optional<std::string>> text) {
  std::lock_guard lk(g_build_mu);
  g_build_text_override = std::move(text);
}

std::optional<std::uint64_t> build_unix_time() {
  std::optional<std::string> text;
  {
    // The lock covers only the copy; parsing and logging run without it.
    std::lock_guard lk(g_build_mu);
    if (g_build_text_override) text = *g_build_text_override;
    else text = std::string(TOVRAND_BUILD_UNIX_TIME);
  }
  if (text) {
    // Bad text falls through to the warning and gives no floor, just as missing text does.
    if (auto v = parse_u64_decimal(trim(*text))) return *v;
  }
  std::call_once(g_build_warn_once, [] {
    write_app_log(
        "[tovrand:update] stage=freshness status=warn err=no build-time floor (TOVRAND_BUILD_UNIX_TIME missing or "
        "invalid)");
  });
  return std::nullopt;
}

// ---- Versions ----------------------------------------------------------------------

namespace {

// An empty pre or build means the part was absent, since identifiers never returns an empty list.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
};

bool all_digits(std::string_view s) {
  // An empty text is not a number; std::all_of alone would say yes to it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // "0" is fine, "01" is not, as SemVer forbids leading zeros.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    // Refuses "a..b", "a." and a bare trailing "-" or "+" in the version.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    // SemVer forbids this in a pre-release but not in build data, hence the flag: "rc.01" fails,
    // "+001" passes.
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  // Build data is cut off first because it may contain "-": "1.2.3+a-b" has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = *b;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  // Cuts at the first dash, so in "1.2.3-rc-1" the pre-release is "rc-1".
  if (dash != std::string_view::npos) {
    auto p = identifiers(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = *p;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

// Identifier lists: numeric ones by value (then length), numeric before alphanumeric,
// others byte-wise; a shorter list that is a prefix comes first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      std::string_view x = a[i], y = b[i];
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
      };
      auto sx = strip(x), sy = strip(y);
      // With zeros stripped, more digits means a larger value, so 9 comes before 10 and numbers
      // too long for 64 bits still compare.
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      if (int c = sx.compare(sy)) return c < 0 ? -1 : 1;
      // Equal values with different zeros: "1" comes before "01". Only build data can get here, as
      // parsed pre-releases have no leading zeros.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases: 1.2.0 against 1.2.0-rc.1 gives 1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // Build data breaks the last tie, so 1.2.0+2 counts as newer than 1.2.0+1, and both as newer
  // than 1.2.0.
  return compare_identifiers(a.build, b.build);
}

}  // namespace

bool is_valid_version(std::string_view text) { return parse_version(text).has_value(); }

bool is_newer_version(std::string_view candidate, std::string_view baseline) {
  auto c = parse_version(candidate), b = parse_version(baseline);
  // False also covers unreadable text, so it does not prove that the candidate is older or equal.
  if (!c || !b) return false;
  return compare_versions(*c, *b) > 0;
}

// Only cleans the text without checking it: " v1.2.3\n" gives "1.2.3", and "vabc" gives "abc".
std::string strip_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

// ---- Documents ------------------------------------------------------------------------

Result<std::string> parse_release_manifest_version(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail(doc.error());
  // A list is accepted too, with the version as its first element, as in ["1.2.3"].
  if (doc->is_array() && doc->size() >= 1 && (*doc)[0].is_string()) return (*doc)[0].get<std::string>();
  if (!doc->is_object())
    return failf("invalid type: {}, expected struct ReleaseManifest", json_kind(*doc));
  auto it = doc->find("version");
  if (it == doc->end()) return fail("missing field `version`");
  if (!it->is_string()) return failf("invalid type: {}, expected a string", json_kind(*it));
  return it->get<std::string>();
}

Result<UpdaterFeed> parse_updater_feed(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("invalid type: {}, expected struct UpdaterFeed", json_kind(*doc));
  UpdaterFeed feed;
  auto v = doc->find("version");
  if (v == doc->end()) return fail("missing field `version`");
  if (!v->is_string()) return failf("invalid type: {}, expected a string", json_kind(*v));
  feed.version = v->get<std::string>();
  // platforms may be missing, which leaves the map empty; if present, one malformed target fails
  // the whole feed.
  if (auto p = doc->find("platforms"); p != doc->end()) {
    if (!p->is_object()) return failf("invalid type: {}, expected a map", json_kind(*p));
    for (auto& [key, target] : p->items()) {
      if (!target.is_object()) return failf("invalid type: {}, expected struct UpdaterFeedTarget", json_kind(target));
      auto u = target.find("url");
      if (u == target.end()) return fail("missing field `url`");
      if (!u->is_string()) return failf("invalid type: {}, expected a string", json_kind(*u));
      UpdaterFeedTarget t{u->get<std::string>(), std::nullopt};
      // A signature that is missing or not a string is left unset here, unlike url, which is
      // required.
      if (auto s = target.find("signature"); s != target.end() && s->is_string()) t.signature = s->get<std::string>();
      feed.platforms[key] = std::move(t);
    }
  }
  return feed;
}

}  // namespace tovrand::updates
