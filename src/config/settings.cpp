/*
 * Holds the one Settings object of the process and fills it on first use. The value is layered:
 * the field defaults, then the OAuth clients compiled in, then the members of the JSON file, and
 * last the table of bulk sender domains if it is still empty. Reading and replacing share one
 * mutex and one pointer, and both paths pass the CA file and the connect-to entries on to the HTTP
 * client, so the two have to change together.
 */
#include "config/settings.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/files.hpp"
#include "util/http.hpp"

namespace tovrand {

#ifndef TOVRAND_BUILTIN_GOOGLE_CLIENT_ID
#define TOVRAND_BUILTIN_GOOGLE_CLIENT_ID ""
#endif
#ifndef TOVRAND_BUILTIN_GOOGLE_CLIENT_SECRET
#define TOVRAND_BUILTIN_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef TOVRAND_BUILTIN_MS_CLIENT_ID
#define TOVRAND_BUILTIN_MS_CLIENT_ID ""
#endif

namespace {
// Guards g_settings. It is not recursive, so nothing that runs while settings() loads may call
// settings() again.
std::mutex g_mu;

// The defaults with the OAuth clients a packager built in (CMake cache variables).
Settings built_in_settings() {
  // Also the base that load_settings() overrides, so a compiled-in client stays in force until the
  // file names another one.
  Settings s;
  s.google_client_id = TOVRAND_BUILTIN_GOOGLE_CLIENT_ID;
  s.google_client_secret = TOVRAND_BUILTIN_GOOGLE_CLIENT_SECRET;
  s.ms_client_id = TOVRAND_BUILTIN_MS_CLIENT_ID;
  return s;
}
// Null until the first settings() or set_settings() call; a set_settings() that comes first means
// the file is not read by settings().
std::shared_ptr<const Settings> g_settings;

// Fills the table only when it is empty, so "bulkSenderDomains": [] in the file ends up with this
// list too, while a list with one domain replaces it whole.
Settings default_bulk_domains(Settings s) {
  if (s.bulk_sender_domains.empty())
    s.bulk_sender_domains = {"mailchimp.com",     "mcsv.net",       "sendgrid.net",     "amazonses.com",
                             "mailgun.org",       "sparkpostmail.com", "constantcontact.com", "mandrillapp.com",
                             "hubspotemail.net",  "exacttarget.com", "klaviyomail.com",  "substack.com"};
  return s;
}
}  // namespace

const Settings& settings() {
  std::lock_guard lk(g_mu);
  if (!g_settings) {
    auto loaded = load_settings();
    // A file that fails to load does not stop the program here: the error is dropped and the
    // built-in values are used. Callers that need the error call load_settings() themselves.
    g_settings = std::make_shared<const Settings>(default_bulk_domains(loaded ? *loaded : built_in_settings()));
    set_http_extra_ca_file(g_settings->extra_ca_file);
    set_http_connect_to(g_settings->connect_to);
  }
  return *g_settings;
}

void set_settings(Settings s) {
  // Both values are read before s is moved from below.
  set_http_extra_ca_file(s.extra_ca_file);
  set_http_connect_to(s.connect_to);
  std::lock_guard lk(g_mu);
  g_settings = std::make_shared<const Settings>(default_bulk_domains(std::move(s)));
}

// Works on its own copy of the base, so an error part-way returns no half-changed settings.
// Members it does not look up are ignored without an error.
Result<Settings> settings_from_json(const Json& obj, Settings s) {
  if (!obj.is_object()) return fail("settings: expected a JSON object");
  auto str = [&](const char* key, std::string& field) -> Status {
    auto v = json_opt_string(obj, key);
    if (!v) return fail(v.error());
    // No value leaves the field as the base had it.
    if (*v) field = **v;
    return {};
  };
  auto num = [&](const char* key, int& field) -> Status {
    auto v = json_opt_i64(obj, key);
    if (!v) return fail(v.error());
    if (*v) field = static_cast<int>(**v);
    return {};
  };
  // The braced list runs every lookup, in order, before the loop starts; the loop then reports the
  // first failure in list order.
  for (auto s2 : {str("googleAuthUrl", s.google_auth_url), str("googleTokenUrl", s.google_token_url),
                  str("googleRevokeUrl", s.google_revoke_url), str("gmailApiBase", s.gmail_api_base),
                  str("googlePeopleApiBase", s.google_people_api_base), str("googleClientId", s.google_client_id),
                  str("googleClientSecret", s.google_client_secret), str("msAuthorityBase", s.ms_authority_base),
                  str("graphApiBase", s.graph_api_base), str("msClientId", s.ms_client_id),
                  str("imapHost", s.imap_host), num("imapPort", s.imap_port), str("smtpHost", s.smtp_host),
                  num("smtpPort", s.smtp_port), str("carddavBase", s.carddav_base),
                  str("carddavTrustedDomain", s.carddav_trusted_domain),
                  str("anthropicApiBase", s.anthropic_api_base), str("openaiApiBase", s.openai_api_base),
                  str("ollamaBase", s.ollama_base), str("dohResolverBase", s.doh_resolver_base),
                  str("analyticsIngestBase", s.analytics_ingest_base),
                  str("analyticsProjectKey", s.analytics_project_key),
                  str("analyticsAssetsBase", s.analytics_assets_base), str("websiteBase", s.website_base),
                  str("downloadPageUrl", s.download_page_url), str("feedbackApiBase", s.feedback_api_base),
                  str("releaseBase", s.release_base), str("extraCaFile", s.extra_ca_file),
                  str("gmailAuthservId", s.gmail_authserv_id), str("updaterPubkey", s.updater_pubkey)}) {
    if (!s2) return fail("settings: " + s2.error());
  }
  for (auto [key, field] : {std::pair{"updateDownloadMaxBytes", &s.update_download_max_bytes},
                            std::pair{"updateDownloadStallMs", &s.update_download_stall_ms}}) {
    auto v = json_opt_i64(obj, key);
    if (!v) return fail("settings: " + v.error());
    if (*v) {
      // Zero does not mean "no limit": 0 or -1 is refused with the key's name, and 1 is the
      // smallest value taken.
      if (**v <= 0) return failf("settings: {} must be greater than 0", key);
      *field = **v;
    }
  }
  // Lists replace the base list rather than adding to it.
  if (obj.contains("connectTo")) {
    auto v = json_string_list(obj, "connectTo");
    if (!v) return fail("settings: " + v.error());
    s.connect_to = *v;
  }
  if (obj.contains("bulkSenderDomains")) {
    auto v = json_string_list(obj, "bulkSenderDomains");
    if (!v) return fail("settings: " + v.error());
    s.bulk_sender_domains = *v;
  }
  // An empty list stays empty here; there is no later refill as for the bulk domains.
  if (obj.contains("icloudAuthservDomains")) {
    auto v = json_string_list(obj, "icloudAuthservDomains");
    if (!v) return fail("settings: " + v.error());
    s.icloud_authserv_domains = *v;
  }
  return s;
}

Result<Settings> load_settings() {
  std::filesystem::path path;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TOVRAND_CONFIG"); env && *env) {
    path = env;
  } else {
    auto dir = app_data_dir();
    if (!dir) return built_in_settings();
    path = *dir / "config.json";
  }
  auto text = read_file_if_exists(path);
  if (!text) return fail(text.error());
  // A missing file is no error, even when TOVRAND_CONFIG names it; only a file that cannot be read
  // or understood is.
  if (!*text) return built_in_settings();
  auto obj = parse_json_strict(**text);
  if (!obj) return failf("settings {}: {}", path.string(), obj.error());
  return settings_from_json(*obj, built_in_settings());
}

}  // namespace tovrand
