#pragma once
// Settings of this installation: remote endpoints, OAuth client identifiers and the
// other values that are configuration rather than code. Built-in defaults are
// overridden by a JSON file: $TOVRAND_CONFIG, else "config.json" in the app data folder.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tovrand {

struct Settings {
  // Google
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string google_revoke_url = "https://oauth2.googleapis.com/revoke";
  std::string gmail_api_base = "https://gmail.googleapis.com/gmail/v1";
  std::string google_people_api_base = "https://people.googleapis.com/v1";
  std::string google_client_id;
  std::string google_client_secret;  // never logged
  // Microsoft
  std::string ms_authority_base = "https://login.microsoftonline.com/consumers/oauth2/v2.0";
  std::string graph_api_base = "https://graph.microsoft.com/v1.0";
  std::string ms_client_id;
  // iCloud
  std::string imap_host = "imap.mail.me.com";
  int imap_port = 993;
  std::string smtp_host = "smtp.mail.me.com";
  int smtp_port = 587;
  // The CardDAV service's root; read as a root (a "/" is added when it has no path).
  std::string carddav_base = "https://contacts.icloud.com/";
  // Hosts the CardDAV client may be sent to (and send the app password to): this domain
  // and its subdomains.
  std::string carddav_trusted_domain = "icloud.com";
  // Page-side services (also the content security policy's connect-src)
  std::string anthropic_api_base = "https://api.anthropic.com";
  std::string openai_api_base = "https://api.openai.com";
  std::string ollama_base = "http://localhost:11434";
  std::string doh_resolver_base = "https://cloudflare-dns.com";
  std::string analytics_ingest_base = "https://us.i.posthog.com";
  // The product analytics project; empty keeps product analytics off.
  std::string analytics_project_key;
  std::string analytics_assets_base = "https://us-assets.i.posthog.com";
  std::string website_base = "https://tovrand.app";
  std::string download_page_url = "https://tovrand.app/download";
  std::string feedback_api_base = "https://tovrand.app/api";
  std::string release_base = "https://releases.tovrand.app";
  // The downloaded installer: a cap on its announced and received bytes, and how long the
  // download may go without a byte before it is abandoned.
  std::int64_t update_download_max_bytes = 512LL << 20;
  std::int64_t update_download_stall_ms = 60'000;
  // The signature key of releases: a Minisign public-key file, base64 (152 characters).
  std::string updater_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzQ1N0QyOTg1MUVCQ0M3OQpSV1I1ek90Um1OSlh4SVp0eHJJWlo3NmJp"
      "MFdmeTcxd01QcE1VOTB4a0poL0pDOVNFTkYzQktrSQo=";
  // Tables
  std::vector<std::string> bulk_sender_domains;
  // Inbound authentication: the authserv-id Gmail's receiving servers sign with, and the
  // iCloud mail domains (primary first) whose servers' Authentication-Results are trusted.
  std::string gmail_authserv_id = "mx.google.com";
  std::vector<std::string> icloud_authserv_domains = {"icloud.com", "me.com"};
  // Tests: an extra CA bundle for TLS peers (never a switch that skips verification).
  std::string extra_ca_file;
  // Tests: HTTP connections for a remote host and port go to another one instead
  // ("host:port:connect-host:connect-port"); the name and its certificate stay checked.
  std::vector<std::string> connect_to;
};

const Settings& settings();
// Replaces the settings for this process (tests, the command runner); the HTTP client
// takes its extra CA file and connect-to entries from them.
void set_settings(Settings s);
// Reads overrides from a JSON object whose members are the camelCase field names.
Result<Settings> settings_from_json(const Json& obj, Settings base = {});
// Loads $TOVRAND_CONFIG or <app data>/config.json over the defaults; a bad file is an error.
Result<Settings> load_settings();

}  // namespace tovrand
