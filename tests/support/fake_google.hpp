#pragma once
// An in-process fake of Google's OAuth 2.0 token endpoint and the Gmail REST API on
// 127.0.0.1, answering like the real services: status codes and error bodies, JSON shapes,
// search queries, paging, history with its 404 for a forgotten start id, labels, modify,
// batchModify and trash. Every request is recorded by the underlying FakeHttpServer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "support/fake_http_server.hpp"
#include "support/quick_retries.hpp"
#include "util/runtime.hpp"

namespace tovrand::test {

struct FakeGmailMessage {
  std::string id;         // assigned when empty
  std::string thread_id;  // the id when empty
  std::string raw;        // the RFC 822 bytes
  std::vector<std::string> labels = {"INBOX", "UNREAD"};
  std::int64_t internal_date_ms = 0;  // "now" of the app clock when 0
  bool pad_raw = true;  // Gmail pads its base64url; unpadded answers exercise the other decoder path
};

class FakeGoogle {
 public:
  static constexpr std::string_view kClientId = "fake-client-id.apps.example";
  static constexpr std::string_view kClientSecret = "fake-client-secret";

  // Sets the quick retry bounds of support/quick_retries.hpp for the process.
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;

  // Points the Google endpoints and client credentials of the process settings here.
  void install_settings() const;
  std::string base_url() const { return server_.base_url(); }

  // ---- token endpoint
  // A refresh token the endpoint accepts; each grant issues a new access token with this
  // lifetime, and with `rotate` a new refresh token that replaces this one.
  void add_refresh_token(const std::string& refresh_token, std::uint64_t expires_in = 3599, bool rotate = false);
  std::vector<std::string> issued_access_tokens() const;
  std::vector<std::string> refresh_tokens() const;
  // An access token Gmail accepts without a grant.
  void allow_access_token(const std::string& token);
  // Every access token issued so far is refused from now on (401).
  void revoke_access_tokens();

  // ---- mailbox
  void set_email(std::string email);
  std::string add_message(FakeGmailMessage m);  // adds a messageAdded history record; returns the id
  // `count` copies of `shape`, each with an id of its own (and its own thread unless the shape
  // names one), added as add_message adds them; the ids in order. For seeding mailboxes of a
  // size that one add_message at a time would make slow.
  std::vector<std::string> add_messages(std::size_t count, const FakeGmailMessage& shape);
  std::optional<FakeGmailMessage> message(const std::string& id) const;
  std::vector<std::string> labels_of(const std::string& id) const;
  // The message's labels from now on, as another client would change them (no history).
  void set_labels(const std::string& id, std::vector<std::string> labels);
  void add_label(const std::string& id, const std::string& name);  // a user label (no checks)
  std::size_t count_labelled(const std::string& label) const;  // messages carrying the label now
  std::vector<std::pair<std::string, std::string>> user_labels() const;
  std::uint64_t history_id() const;
  // History before the current id is forgotten: an older startHistoryId answers 404.
  void expire_history();

  // ---- People API (/v1/people/me/connections)
  // One person as the People API returns it (a JSON object text), in connection order.
  // Pages hold pageSize people (100 by default, at most 1,000); every page carries
  // totalPeople and, but for the last, an opaque nextPageToken.
  void add_person(const std::string& person_json);

  // Consulted first for every request; a value replaces the normal answer.
  using Override = std::function<std::optional<FakeResponse>(const FakeRequest&)>;
  void set_override(Override o);

  // Every answer waits this long before it is sent (a network's round trip).
  void set_latency(std::chrono::milliseconds latency);

  // ---- Gmail usage limits (off unless turned on): each Gmail request is charged its
  // method's quota units against the user's bucket (250 a second, a burst allowance of one
  // second's worth); past it, 429 rateLimitExceeded, without Retry-After unless set.
  void enforce_limits(bool on);
  void set_retry_after_seconds(std::optional<int> seconds);
  std::size_t throttled() const { return throttled_.load(); }  // 429s answered
  double units_spent() const;

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // Requests whose path (without the query) ends with `suffix`, e.g. "/history".
  std::vector<FakeRequest> requests_to(std::string_view suffix, std::string_view method = "") const;
  void clear_requests() { server_.clear_requests(); }

 private:
  FakeResponse handle(const FakeRequest& req);
  FakeResponse token(const FakeRequest& req);
  FakeResponse gmail(const FakeRequest& req, std::string_view path);
  FakeResponse list_messages(const FakeRequest& req);
  FakeResponse get_message(const FakeRequest& req, const std::string& id);
  FakeResponse history(const FakeRequest& req);
  FakeResponse modify(const std::string& kind, const std::string& id, const FakeRequest& req, bool trash);
  FakeResponse batch_modify(const FakeRequest& req);
  FakeResponse labels(const FakeRequest& req);
  FakeResponse send_message(const FakeRequest& req);
  FakeResponse connections(const FakeRequest& req);
  bool matches(const FakeGmailMessage& m, const std::string& query, bool include_spam_trash, std::string* error) const;
  // All under mu_. A message is stored once and indexed: by id, in listing order (whole and
  // per label) and by its set of labels, so a listing reads only the messages it serves.
  void store(FakeGmailMessage m);
  const FakeGmailMessage* find(const std::string& id) const;  // the first stored with the id
  template <class Change>
  void relabel(std::size_t pos, Change change);  // `change` edits the labels; indexes follow
  void index_labels(std::size_t pos, bool add);

  struct HistoryRecord {
    std::uint64_t id;
    std::string message_id;
    std::vector<std::string> labels;  // at the time it was added
  };

  mutable std::mutex mu_;
  std::string email_ = "owner@example.com";
  std::map<std::string, std::pair<std::uint64_t, bool>> refresh_;  // token -> lifetime, rotate
  std::vector<std::string> issued_;
  std::map<std::string, bool> access_;  // token -> accepted
  std::vector<FakeGmailMessage> messages_;  // in order of arrival
  // Gmail's listing order: newest first, and among equal dates the earlier arrival first.
  struct ListKey {
    std::int64_t date;
    std::size_t pos;  // in messages_
    bool operator<(const ListKey& o) const { return date != o.date ? date > o.date : pos < o.pos; }
  };
  ListKey key_of(std::size_t pos) const { return {messages_[pos].internal_date_ms, pos}; }
  std::unordered_map<std::string, std::vector<std::size_t>> by_id_;  // positions, in order
  std::set<ListKey> listed_;
  std::map<std::string, std::set<ListKey>> by_label_;
  std::map<std::vector<std::string>, std::size_t> label_sets_;  // sorted labels -> messages
  std::vector<std::pair<std::string, std::string>> user_labels_;
  std::vector<HistoryRecord> history_;
  std::uint64_t history_id_ = 1000;
  std::uint64_t history_floor_ = 0;
  std::uint64_t next_id_ = 0x18c0000000000000ull;
  std::uint64_t next_token_ = 1;
  std::uint64_t next_label_ = 1;
  std::vector<std::string> people_;  // JSON object texts
  Override override_;
  std::atomic<int> latency_ms_{0};
  std::optional<FakeResponse> charge(const FakeRequest& req);  // under mu_
  bool limits_on_ = false;
  std::optional<int> retry_after_s_;
  double bucket_ = 0;
  double spent_ = 0;
  std::chrono::steady_clock::time_point refilled_{};
  std::atomic<std::size_t> throttled_{0};
  FakeHttpServer server_;
};

// A message from header lines (without line ends) and a body, joined with CR LF.
std::string rfc822(std::initializer_list<std::string_view> header_lines, std::string_view body = "Hello there.");

// base64url of the bytes, with or without "=" padding.
std::string base64url(std::string_view bytes, bool padded);

// Runs a task on the runtime and waits for its value.
template <class T>
T block_on(Task<T> task) {
  auto fut = asio::co_spawn(runtime(), std::move(task), asio::use_future);
  return fut.get();
}

}  // namespace tovrand::test
