#pragma once
// Account secrets: every account's secret lives in one credential-store entry (service
// "com.brontavale.tovrand", user "account-secrets") holding a JSON object of account id to
// secret. A process-wide cache is filled once per run by the first `load_secret_cache`;
// later reads come from it. When the store fails the run goes on from the cache, stops
// touching the store, logs it and tells the page once with "keychain:unavailable".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace tovrand {

inline constexpr std::string_view kAppIdentifier = "com.brontavale.tovrand";
inline constexpr std::string_view kAccountSecretsUser = "account-secrets";
inline constexpr std::string_view kKeychainUnavailableMessage =
    "Tovrand couldn't access your keychain, so your sign-ins can't be saved securely. You may need to sign in "
    "again next launch. You can grant access in System Settings / Keychain.";

using SecretMap = std::map<std::string, std::string>;

// Fills the cache on the first call of the run (reading the store and migrating older
// per-account entries of the given ids); later calls do nothing.
void load_secret_cache(const AppHandle& app, const std::vector<std::string>& ids);
// The account's secret from the cache; nullopt when none (or an empty one) is held.
std::optional<std::string> get_account_secret(const AppHandle& app, const std::string& id);
// Puts the secret into the cache and rewrites the entry, unless the cache already holds
// exactly this secret for the id. False when the entry could not be written: that failure
// is already logged and told to the page ("keychain:unavailable"); the cache keeps it.
bool store_account_secret(const AppHandle& app, const std::string& id, const std::string& secret);
// Drops the id from the cache and rewrites the entry (deleting it when no secret is left).
// False as for `store_account_secret`.
bool remove_account_secret(const AppHandle& app, const std::string& id);

// Writes the whole map to the entry (an empty map deletes it); true when the entry now
// holds it, as far as the store could be asked.
bool write_secret_cache(const AppHandle& app, const SecretMap& map);
// Marks the store unavailable for the rest of the run, logs, and emits the event once.
void report_keychain_unavailable(std::string_view stage, std::string_view error);
bool keychain_unavailable();
// The payload of "keychain:unavailable": {message}.
Json keychain_unavailable_payload();

// Tests only: back to "not loaded", flags clear.
void reset_secret_state_for_tests();

}  // namespace tovrand
