/*
 * Gives account tests a fresh start and small means to inspect the result. The application object
 * clears process-wide state, points the log at its own data folder and publishes its handle, then
 * undoes this when destroyed. The readers work on the files on disk, so they see what was really
 * written.
 */
#include "support/accounts_test_support.hpp"

#include <sys/stat.h>

#include <sstream>

#include "accounts/secrets.hpp"
#include "util/app_log.hpp"

namespace tovrand::test {

void reset_account_globals() {
  reset_secret_state_for_tests();
  reset_registry_state_for_tests();
}

ScriptedStoreApp::ScriptedStoreApp() {
  reset_account_globals();
  reset_app_log_for_tests();
  // Follows the log reset, so that lines go to this object's folder and not to that of an earlier
  // test.
  init_app_log_at(data.path());
  reset_app_handle_slot_for_tests();
  store_app_handle(handle());
}

ScriptedStoreApp::~ScriptedStoreApp() {
  // Runs before the members are destroyed, so the slot does not keep a handle to a dead shell and
  // state.
  reset_app_handle_slot_for_tests();
  reset_app_log_for_tests();
  reset_account_globals();
}

std::string app_log_text(const std::filesystem::path& data_dir) {
  return read_text(data_dir / "logs" / "tovrand.log");
}

std::size_t count_log_lines(const std::filesystem::path& data_dir, std::string_view needle) {
  std::istringstream in(app_log_text(data_dir));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

Account make_account(std::string id, std::string provider, std::string email) {
  Account a;
  a.id = std::move(id);
  a.provider = std::move(provider);
  a.email = std::move(email);
  a.status = "connected";
  return a;
}

Settings loopback_only_settings() {
  const std::string dead = "http://127.0.0.1:1";
  Settings s;
  s.google_auth_url = dead + "/auth";
  s.google_token_url = dead + "/token";
  s.google_revoke_url = dead + "/revoke";
  s.gmail_api_base = dead + "/gmail/v1";
  s.google_people_api_base = dead + "/people/v1";
  s.ms_authority_base = dead + "/consumers/oauth2/v2.0";
  s.graph_api_base = dead + "/v1.0";
  s.imap_host = "127.0.0.1";
  s.imap_port = 1;
  s.smtp_host = "127.0.0.1";
  s.smtp_port = 1;
  s.carddav_base = dead + "/carddav";
  s.anthropic_api_base = dead;
  s.openai_api_base = dead;
  s.ollama_base = dead;
  s.doh_resolver_base = dead;
  s.analytics_ingest_base = dead;
  s.analytics_assets_base = dead;
  s.website_base = dead;
  s.download_page_url = dead + "/download";
  s.feedback_api_base = dead + "/api";
  s.release_base = dead;
  return s;
}

std::uint64_t file_identity(const std::filesystem::path& p) {
  struct stat st {};
  // A file that cannot be examined gives 0, so two missing files compare as equal; check that the
  // file exists before relying on an unchanged value.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace tovrand::test
