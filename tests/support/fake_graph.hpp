#pragma once
// An in-process fake of Microsoft Graph mail and of the identity platform's token
// endpoint, on 127.0.0.1. It answers the requests the Outlook provider makes the way the
// real services do: bearer checks with 401, $select, $top with @odata.nextLink paging,
// $orderby, the $filter clauses the provider writes (string literals with doubled
// quotes), $value MIME downloads, moves, PATCH of isRead and categories, folder listing and
// creation, and the refresh grant with invalid_grant refusals and rotated refresh tokens.
// Every request is recorded. A moved message keeps its id (Graph without immutable ids
// may hand out a new one; the provider never reads the move's answer).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/quick_retries.hpp"

namespace tovrand::test {

struct GraphMessage {
  std::string id;      // assigned by add_message when empty
  std::string folder;  // folder id (add_message also takes a well-known name)
  bool is_read = false;
  std::int64_t received_ms = 0;
  std::string raw;                  // the MIME source served by $value
  std::string internet_message_id;  // with angle brackets
  std::string from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> categories;
};

// A reply draft made by createReply, with what was done to it.
struct GraphDraft {
  std::string reply_to;                  // id of the message answered
  std::vector<std::string> patches;      // PATCH bodies, in order
  std::vector<std::string> attachments;  // attachment bodies, in order
  bool sent = false;
};

struct GraphFolder {
  std::string id;
  std::string display_name;
  std::string well_known;  // lower case ("inbox", "archive" ...); empty for a user's folder
};

// The trace headers Outlook.com's receiving servers add to mail from `from` (an address,
// with or without a display name): a passing Authentication-Results without authserv-id
// (spf, dkim, dmarc, compauth) and the X-MS-Exchange-Organization headers, AuthAs among
// them. CRLF-terminated lines.
std::string outlook_com_headers(const std::string& from);

// A small RFC 822 message as it lies in an Outlook.com mailbox: the trace headers of
// `outlook_com_headers` first.
std::string make_mime(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& message_id, const std::string& extra_headers = "",
                      const std::string& body = "Hello.\r\n");

class FakeGraph {
 public:
  // Sets the quick retry bounds of support/quick_retries.hpp for the process.
  FakeGraph();
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Points graph_api_base, ms_authority_base and ms_client_id of the settings here.
  void use_in_settings() const;
  static constexpr const char* kClientId = "fake-client-id";

  // ---- identity platform
  // A refresh token the token endpoint accepts. With `rotate`, every answer carries a new
  // refresh token and the one used stops working (as Microsoft may do).
  void add_refresh_token(const std::string& token, bool rotate = false);
  void revoke_refresh_token(const std::string& token);
  void set_expires_in(std::uint64_t seconds);
  // Every access token handed out so far stops working (401 from Graph).
  void expire_access_tokens();
  // An access token Graph accepts, without a refresh.
  std::string issue_access_token();
  std::size_t token_requests() const;
  // The refresh tokens currently accepted.
  std::set<std::string> live_refresh_tokens() const;

  // ---- mailbox
  // Adds a message to a folder (id or well-known name); returns its id.
  std::string add_message(GraphMessage m, const std::string& folder = "inbox");
  std::optional<GraphMessage> message(const std::string& id) const;
  std::vector<GraphMessage> messages_in(const std::string& folder) const;
  std::string add_folder(const std::string& display_name);
  std::vector<GraphFolder> folders() const;
  std::string folder_id(const std::string& well_known) const;
  // Outlook.com mailboxes without an archive folder reject the well-known name "archive".
  void set_archive_well_known(bool present);
  // Page size of listings without $top (Graph's default is 10).
  void set_default_page_size(std::size_t n);
  // Largest page served whatever $top asks (Graph may serve fewer than $top).
  void set_max_page_size(std::size_t n);
  // Base of the @odata.nextLink addresses written into answers (default: this server).
  void set_next_link_base(std::string base);

  // ---- reply drafts (createReply, PATCH, attachments, send, DELETE); a deleted draft is gone
  std::map<std::string, GraphDraft> drafts() const;
  // ---- contacts (/me/contacts, paged by $top and $skip like messages)
  // One contact as Graph holds it (a JSON object text); `id` is added when missing.
  void add_contact(const std::string& contact_json);

  // ---- failure injection: consulted first; an answer ends the request there.
  using Interceptor = std::function<std::optional<FakeResponse>(const FakeRequest&)>;
  void set_interceptor(Interceptor fn);

  // Every answer waits this long before it is sent (a network's round trip).
  void set_latency(std::chrono::milliseconds latency);

  // ---- Outlook service limits (off unless turned on): past 4 Graph requests in flight
  // (the latency counts as in flight) or past the request budget of the window, 429 with
  // Retry-After and Graph's throttling error, as the service answers.
  void enforce_limits(bool on, std::size_t window_budget = 0);  // 0: the published budget
  void set_retry_after_seconds(int seconds);                    // 1 unless set
  std::size_t throttled() const { return throttled_.load(); }   // 429s answered
  std::size_t peak_in_flight() const { return peak_in_flight_.load(); }

  // ---- recorded requests
  std::vector<FakeRequest> requests() const;
  // Requests whose method matches and whose path contains `path_part`.
  std::vector<FakeRequest> requests_matching(const std::string& method, const std::string& path_part) const;
  void clear_requests();

 private:
  FakeResponse handle(const FakeRequest& req);
  FakeResponse handle_token(const FakeRequest& req);
  FakeResponse handle_graph(const FakeRequest& req, const std::string& rest);
  FakeResponse list_messages(const FakeRequest& req, const std::optional<std::string>& folder_id);
  FakeResponse list_folders(const FakeRequest& req);
  FakeResponse list_contacts(const FakeRequest& req);
  std::optional<std::string> resolve_folder(const std::string& name_or_id) const;
  std::string next_link(const FakeRequest& req, std::size_t skip) const;
  std::optional<FakeResponse> handle_reply_draft(const FakeRequest& req, const std::vector<std::string>& segments,
                                                std::vector<GraphMessage>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, bool> refresh_tokens_;  // token -> rotates
  std::set<std::string> access_tokens_;
  std::uint64_t expires_in_ = 3600;
  std::size_t token_requests_ = 0;
  std::uint64_t counter_ = 0;
  std::vector<GraphFolder> folders_;
  std::vector<GraphMessage> messages_;
  std::map<std::string, GraphDraft> drafts_;
  bool archive_well_known_ = true;
  std::size_t default_page_size_ = 10;
  std::size_t max_page_size_ = 1000;
  std::string next_link_base_;
  std::vector<std::string> contacts_;  // JSON object texts
  Interceptor interceptor_;
  std::atomic<int> latency_ms_{0};
  FakeResponse limited(const FakeRequest& req);
  std::atomic<bool> limits_on_{false};
  std::size_t window_budget_ = 0;
  std::atomic<int> retry_after_s_{1};
  std::size_t in_flight_ = 0;  // under mu_
  std::vector<std::chrono::steady_clock::time_point> window_;  // under mu_
  std::atomic<std::size_t> throttled_{0};
  std::atomic<std::size_t> peak_in_flight_{0};
  FakeHttpServer server_;  // last: it calls into the members above
};

}  // namespace tovrand::test
