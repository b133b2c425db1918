#pragma once
// Shared helpers of the account tests: a headless application whose credential store can
// be scripted, the process-wide account state reset between tests, and small readers.
#include <filesystem>
#include <string>

#include "accounts/account.hpp"
#include "config/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/accounts_fake_store.hpp"
#include "support/temp_dir.hpp"

namespace tovrand::test {

// Forgets the secret cache, the keychain flags and the one-shot registry log flag.
void reset_account_globals();

// An application over a scripted credential store (for the secret-cache paths).
class ScriptedStoreApp {
 public:
  ScriptedStoreApp();
  ~ScriptedStoreApp();
  AppHandle handle() { return AppHandle{&shell, &state}; }
  const std::filesystem::path& data_dir() const { return data.path(); }

  ScopedAppDataDir data;
  ScriptedCredentialStore store;
  AppState state;
  HeadlessShell shell{&store};
};

// The app log's text ("" when none was written).
std::string app_log_text(const std::filesystem::path& data_dir);
// Lines of the app log that contain `needle`.
std::size_t count_log_lines(const std::filesystem::path& data_dir, std::string_view needle);
Account make_account(std::string id, std::string provider, std::string email);
// Settings whose every remote endpoint is a closed loopback port: a provider watcher that a
// test starts by the way can reach nothing outside this machine.
Settings loopback_only_settings();

// The inode of a file: a rewrite through a temporary file and a rename changes it.
std::uint64_t file_identity(const std::filesystem::path& p);

}  // namespace tovrand::test
