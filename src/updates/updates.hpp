#pragma once
// Self-updates: the trust layer (signed documents, the update floor, the rollback and
// freshness guards, the version order), the check that makes the offer, and the install
// that proves the updater feed, downloads the pinned installer and relaunches.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::updates {

inline constexpr std::uint64_t kManifestMaxBytes = 262'144;
inline constexpr std::uint64_t kSignatureMaxBytes = 8'192;
inline constexpr long kUpdateFetchTimeoutSecs = 20;
inline constexpr std::uint64_t kFutureTimestampSlackSecs = 300;
inline constexpr std::uint64_t kFeedStalenessSlackSecs = 300;
// The feed's platform key of this build.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// ---- Trust layer ---------------------------------------------------------------------

// GET with a 20 s limit on the whole request; a body over `cap` is refused by its announced
// length before it is read, or at the first chunk that passes the cap.
Task<Result<std::string>> fetch_capped(HttpClient& client, std::string url, std::uint64_t cap);

// A minisign public key: its 8-byte identifier and Ed25519 key.
struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};
Result<PublicKey> parse_public_key(std::string_view pubkey_base64);

// Checks a detached signature (the base64 ".sig" body) over the BLAKE2b-512 hash of the
// data; only the prehashed kind is accepted. Gives the trusted comment.
Result<std::string> verify_prehashed(const std::uint8_t (&hash)[64], std::string_view signature_text,
                                     std::string_view pubkey_text);
// Verifies the signature over `data` and gives the signing time of its trusted comment.
Result<std::uint64_t> verify_release_signature(std::string_view data, std::string_view signature_text,
                                               std::string_view pubkey_text);
// The "timestamp:" field of a trusted comment.
Result<std::uint64_t> trusted_comment_timestamp(std::string_view comment);

// The release public key of the built-in configuration, read once per process.
Result<std::string> updater_public_key();
void reset_updater_public_key_for_tests();

struct UpdateFloor {
  std::optional<std::string> verified_version;
  std::optional<std::uint64_t> verified_timestamp;
  bool operator==(const UpdateFloor&) const = default;
};
std::optional<std::filesystem::path> update_floor_path();
UpdateFloor read_update_floor();
void write_update_floor(const UpdateFloor& floor);
std::string serialize_update_floor(const UpdateFloor& floor);
UpdateFloor parse_update_floor(std::string_view text);

Status check_manifest_rollback(std::string_view advertised, const std::optional<std::string>& floor_version,
                               std::string_view current);
Status check_manifest_freshness(std::uint64_t signed_time, std::optional<std::uint64_t> floor_time,
                                std::optional<std::uint64_t> build_time);
std::optional<std::uint64_t> log_freshness_future_warning(std::string_view label, std::optional<std::uint64_t> time,
                                                          std::uint64_t now);
// The build's own time (a compile definition), the floor of any manifest's signing time.
std::optional<std::uint64_t> build_unix_time();
// Tests: the text read in place of the compile definition (nullopt: the definition).
void set_build_unix_time_text_for_tests(std::optional<std::optional<std::string>> text);
// Reads an unsigned decimal: optional "+", digits only, at most 2^64-1.
Result<std::uint64_t> parse_u64_decimal(std::string_view text);

bool is_newer_version(std::string_view candidate, std::string_view baseline);
bool is_valid_version(std::string_view text);
// Trims whitespace, then every leading "v".
std::string strip_version(std::string_view text);

struct UpdaterFeedTarget {
  std::string url;
  std::optional<std::string> signature;  // base64 minisign signature of the file
};
struct UpdaterFeed {
  std::string version;
  std::map<std::string, UpdaterFeedTarget> platforms;
};
Result<std::string> parse_release_manifest_version(std::string_view body);
Result<UpdaterFeed> parse_updater_feed(std::string_view body);

// ---- Check and offer -----------------------------------------------------------------

// The running version (the built-in configuration's); tests may replace it.
std::string running_version();
void set_running_version_for_tests(std::optional<std::string> v);

std::optional<std::string> release_manifest_url();
std::optional<std::string> latest_updater_feed_url();
std::optional<std::string> release_prefix_url();

Task<void> check_for_update(AppHandle app);
Task<void> update_check_loop(AppHandle app);
Task<void> update_check_once_task(AppHandle app);
Json available_update_json(const AvailableUpdate& u);

// ---- Install ---------------------------------------------------------------------------

Status check_feed_tampering(std::string_view feed_version, std::string_view offer_version,
                            const std::vector<std::string>& urls, std::string_view pinned_prefix);
Task<Status> install_verified_update(AppHandle app);
Task<void> tray_install_task(AppHandle app);

// The executable replaced by an install: the running one unless a test names another.
void set_install_target_for_tests(std::optional<std::filesystem::path> path);
// Whether this user may put a new file in the install target's folder and rename it over
// the target (a package installed in /usr/bin cannot update itself): the offer's can_install.
bool install_folder_writable();

// Where releases come from and the key they are signed with: the built-in configuration
// in a build without test hooks (config.json cannot replace the update trust root), the
// current settings in one with them.
const Settings& update_trust_settings();

}  // namespace tovrand::updates
