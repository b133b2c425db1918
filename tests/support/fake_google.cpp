/*
 * Plays Google's OAuth token endpoint, a part of the Gmail API and the People connections list on
 * a local HTTP server, answering from memory. Each request enters handle(), where an override may
 * answer first; then mu_ is taken, the bearer token checked, the quota charged for Gmail paths,
 * and a private method picked by path. Those methods run with mu_ held and use the members
 * directly, while the public ones called by tests take it themselves. Messages are kept in a
 * growing vector whose positions serve indexes by id, listing order, label and label set, and
 * store() and relabel() keep these in step.
 */
#include "support/fake_google.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "gmail/limits.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace tovrand::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUserBase = "/gmail/v1/users/me";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The code is sent both as the HTTP status and inside the body, in the envelope of a Google API
// error.
FakeResponse google_error(int code, std::string_view message, std::string_view status, std::string_view reason) {
  Json err = {{"error",
               {{"code", code},
                {"message", message},
                {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
                {"status", status}}}};
  return FakeResponse::json(code, err.dump());
}

FakeResponse not_found() { return google_error(404, "Requested entity was not found.", "NOT_FOUND", "notFound"); }
FakeResponse bad_request(std::string_view message) {
  return google_error(400, message, "INVALID_ARGUMENT", "invalidArgument");
}
FakeResponse unauthenticated() {
  return google_error(401,
                      "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                      "other valid authentication credential.",
                      "UNAUTHENTICATED", "authError");
}

// The header block of a raw message as (name, unfolded value) pairs, in order.
std::vector<std::pair<std::string, std::string>> headers_of(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    // Splits at the line feed and drops a carriage return after that, so both CRLF and bare LF
    // messages are read.
    std::size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first empty line ends the headers, so a body line with a colon is not taken for one.
    if (line.empty()) break;
    // A line starting with a blank continues the value before it: "Subject: a" followed by "  b"
    // gives "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().second += " ";
      out.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    // For a value of nothing but blanks the search gives npos, and the erase clears it.
    value.erase(0, value.find_first_not_of(" \t"));
    out.emplace_back(std::string(line.substr(0, colon)), value);
  }
  return out;
}

// The first header wins when a name repeats. A missing header gives an empty string, just as an
// empty one does.
std::string first_header(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : headers_of(raw))
    if (iequals(k, name)) return v;
  return {};
}

// "<a@b>" becomes "a@b". Brackets and spaces inside the text stay.
std::string strip_brackets(std::string s) {
  while (!s.empty() && (s.front() == '<' || s.front() == ' ')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '>' || s.back() == ' ')) s.pop_back();
  return s;
}

bool has_label(const FakeGmailMessage& m, std::string_view label) {
  return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

// What modify and batchModify do to a message's labels: the removals, then the additions it
// lacks, in the order named.
void change_labels(std::vector<std::string>& labels, const std::vector<std::string>& add,
                   const std::vector<std::string>& remove) {
  // Removing first means that a label named in both lists ends up present, at the end of the list.
  for (const auto& l : remove) std::erase(labels, l);
  for (const auto& l : add)
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
}

// Splits a Gmail query into terms: quoted phrases stay whole, parentheses are terms.
std::vector<std::string> query_terms(std::string_view q) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Empty terms are dropped, so runs of blanks or a blank beside a parenthesis add nothing.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : q) {
    if (c == '"') {
      // The quotes stay in the term, and unquote() takes them off the argument later. For example,
      // in:inbox (from:a OR from:"b c") gives in:inbox, (, from:a, OR, from:"b c" and ).
      quoted = !quoted;
      cur += c;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      flush();
    } else if (!quoted && (c == '(' || c == ')')) {
      flush();
      out.emplace_back(1, c);
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

std::string unquote(std::string s) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The label a query term asks for when it asks for nothing but a label ("in:inbox",
// "is:unread"), read as FakeGoogle::matches reads it.
std::optional<std::string> label_term(const std::string& t) {
  // Must agree with matches(): list_messages uses this to choose which messages to look at, so a
  // term read differently here would drop messages that match.
  auto colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string op = lower(t.substr(0, colon));
  std::string arg = lower(unquote(t.substr(colon + 1)));
  if (op == "in") {
    if (arg == "inbox") return "INBOX";
    if (arg == "sent") return "SENT";
    if (arg == "spam") return "SPAM";
    if (arg == "trash") return "TRASH";
  }
  if (op == "is" && arg == "unread") return "UNREAD";
  return std::nullopt;
}

Json json_labels(const std::vector<std::string>& labels) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json arr = Json::array();
  for (auto& l : labels) arr.push_back(l);
  return arr;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The body "a=1&b" gives a as "1" and b as empty. A name that repeats keeps its last value.
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    std::string_view part = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = part.find('=');
    if (!part.empty())
      out[percent_decode(part.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Every value of a repeated query parameter, in order (FakeRequest keeps the last only).
std::vector<std::string> query_values(const FakeRequest& req, std::string_view name) {
  std::vector<std::string> out;
  auto q = req.target.find('?');
  if (q == std::string::npos) return out;
  std::string qs = req.target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= qs.size()) {
    auto amp = qs.find('&', pos);
    std::string part = qs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    // A parameter without '=' is skipped. For ?metadataHeaders=From&metadataHeaders=Subject both
    // values come back.
    if (percent_decode(part.substr(0, eq), true) == name && eq != std::string::npos)
      out.push_back(percent_decode(part.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// A missing key and a value that is not an array both give an empty list, so callers cannot tell
// them from an empty array.
std::vector<std::string> string_list(const Json& body, const char* key) {
  std::vector<std::string> out;
  if (body.contains(key) && body[key].is_array())
    for (auto& v : body[key]) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Header lines are given without a line end. The body follows the blank line unchanged.
std::string rfc822(std::initializer_list<std::string_view> header_lines, std::string_view body) {
  std::string out;
  for (auto h : header_lines) {
    out += h;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// Turns each 3 bytes into 4 characters: "Man" gives "TWFu". A rest of 1 or 2 bytes gives 2 or 3
// characters, so "M" is "TQ", or "TQ==" when padded.
std::string base64url(std::string_view bytes, bool padded) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  while (i + 3 <= bytes.size()) {
    // Going through unsigned char keeps bytes of 128 and above from being sign-extended over their
    // neighbours.
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    out += kAlpha[n & 63];
    i += 3;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte takes the top 8 of the 24 bits, so the second character holds its last two bits and
    // four zeros.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    if (padded) out += "=";
  }
  return out;
}

FakeGoogle::FakeGoogle()
    : server_([this](const FakeRequest& r) {
        FakeResponse out = handle(r);
        // Added to a delay the response may already have, and applied to override answers as well.
        out.delay_ms += latency_ms_.load();
        return out;
      }) {
  use_quick_retry_bounds();
}

void FakeGoogle::set_latency(std::chrono::milliseconds latency) { latency_ms_ = static_cast<int>(latency.count()); }

// Either way the bucket is filled and its clock restarted, so time spent with limits off does not
// count as refill. The totals of spent units and refusals are kept.
void FakeGoogle::enforce_limits(bool on) {
  std::lock_guard lk(mu_);
  limits_on_ = on;
  bucket_ = gmail::limits::kPerUserUnitsPerSecond;
  refilled_ = std::chrono::steady_clock::now();
}

void FakeGoogle::set_retry_after_seconds(std::optional<int> seconds) {
  std::lock_guard lk(mu_);
  retry_after_s_ = seconds;
}

// Counts requests that were let through while limits were on; a refused one adds nothing.
double FakeGoogle::units_spent() const {
  std::lock_guard lk(mu_);
  return spent_;
}

// Returns nothing when the request may go on, or the finished 429 answer. Called with mu_ held,
// which guards the bucket.
std::optional<FakeResponse> FakeGoogle::charge(const FakeRequest& req) {
  if (!limits_on_) return std::nullopt;
  // The moving average as a bucket: a second's worth at most, refilled at the per-second rate.
  auto now = std::chrono::steady_clock::now();
  double capacity = gmail::limits::kPerUserUnitsPerSecond;
  // A tenth of a second brings back a tenth of the capacity, and time beyond a full bucket is
  // lost.
  bucket_ = std::min(capacity, bucket_ + std::chrono::duration<double>(now - refilled_).count() * capacity);
  refilled_ = now;
  // The cost is looked up by the path below the user base, such as "/messages/send". The caller
  // has already checked that prefix, which the substr relies on.
  double units = gmail::limits::method_units(req.method, std::string_view(req.path).substr(kUserBase.size()));
  // A refused request takes nothing from the bucket, so a retry depends on the refill alone. One
  // that costs more than the whole capacity could not pass at all.
  if (bucket_ >= units) {
    bucket_ -= units;
    spent_ += units;
    return std::nullopt;
  }
  ++throttled_;
  FakeResponse out{429,
                   R"({"error":{"code":429,"message":"User-rate limit exceeded.","errors":[{"message":"User-rate limit )"
                   R"(exceeded.","domain":"usageLimits","reason":"rateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})"};
  // Without a configured value the header is left out, and the client has to choose its own wait.
  if (retry_after_s_) out.headers.emplace_back("Retry-After", std::to_string(*retry_after_s_));
  return out;
}
FakeGoogle::~FakeGoogle() = default;

void FakeGoogle::install_settings() const {
  // Changes a copy of the current settings, so other fields stay. The client id and secret must be
  // the ones token() compares against.
  Settings s = settings();
  s.google_token_url = base_url() + "/token";
  s.google_revoke_url = base_url() + "/revoke";
  s.gmail_api_base = base_url() + "/gmail/v1";
  s.google_people_api_base = base_url() + "/v1";
  s.google_client_id = std::string(kClientId);
  s.google_client_secret = std::string(kClientSecret);
  set_settings(s);
}

void FakeGoogle::add_refresh_token(const std::string& refresh_token, std::uint64_t expires_in, bool rotate) {
  std::lock_guard lk(mu_);
  // The lifetime is just reported in the token answer. Access tokens here do not run out with
  // time; they work until revoke_access_tokens().
  refresh_[refresh_token] = {expires_in, rotate};
}

std::vector<std::string> FakeGoogle::issued_access_tokens() const {
  std::lock_guard lk(mu_);
  return issued_;
}

// After a rotation this holds the replacement token and no longer the one that was used.
std::vector<std::string> FakeGoogle::refresh_tokens() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : refresh_) out.push_back(k);
  return out;
}

// Makes a token valid without an exchange, and also brings a revoked one back.
void FakeGoogle::allow_access_token(const std::string& token) {
  std::lock_guard lk(mu_);
  access_[token] = true;
}

void FakeGoogle::revoke_access_tokens() {
  std::lock_guard lk(mu_);
  // Tokens are marked and not erased; handle() refuses a marked one as it does an unknown one.
  // Refresh tokens stay good, so a client can recover.
  for (auto& [k, v] : access_) v = false;
}

void FakeGoogle::set_email(std::string email) {
  std::lock_guard lk(mu_);
  email_ = std::move(email);
}

std::string FakeGoogle::add_message(FakeGmailMessage m) {
  std::lock_guard lk(mu_);
  // Missing fields are filled in this order because the thread id falls back to the message id.
  if (m.id.empty()) m.id = fmt::format("{:x}", next_id_++);
  if (m.thread_id.empty()) m.thread_id = m.id;
  if (m.internal_date_ms == 0) m.internal_date_ms = app_clock().wall_ms();
  ++history_id_;
  // Records the labels as they are on arrival; history() filters on these even after the message
  // is relabelled.
  history_.push_back(HistoryRecord{history_id_, m.id, m.labels});
  std::string id = m.id;
  store(std::move(m));
  return id;
}

std::vector<std::string> FakeGoogle::add_messages(std::size_t count, const FakeGmailMessage& shape) {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  ids.reserve(count);
  // The clock is read once, so the whole batch has one date and is listed in order of arrival.
  const std::int64_t date = shape.internal_date_ms != 0 ? shape.internal_date_ms : app_clock().wall_ms();
  messages_.reserve(messages_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    FakeGmailMessage m = shape;
    // An id in the shape is replaced, as each copy needs its own. A thread id in the shape is kept
    // and puts the batch into one thread.
    m.id = fmt::format("{:x}", next_id_++);
    if (m.thread_id.empty()) m.thread_id = m.id;
    m.internal_date_ms = date;
    ++history_id_;
    history_.push_back(HistoryRecord{history_id_, m.id, m.labels});
    ids.push_back(m.id);
    store(std::move(m));
  }
  return ids;
}

// The message has to be in the vector before its labels are indexed, since index_labels reads it
// by position. The id is used before the move empties the argument.
void FakeGoogle::store(FakeGmailMessage m) {
  const std::size_t pos = messages_.size();
  by_id_[m.id].push_back(pos);
  messages_.push_back(std::move(m));
  listed_.insert(key_of(pos));
  index_labels(pos, true);
}

// Removal relies on finding the labels the message was indexed with, so it has to run before they
// change; relabel() keeps to that.
void FakeGoogle::index_labels(std::size_t pos, bool add) {
  const auto& labels = messages_[pos].labels;
  const ListKey key = key_of(pos);
  for (const auto& l : labels) {
    if (add) {
      by_label_[l].insert(key);
    } else if (auto it = by_label_.find(l); it != by_label_.end()) {
      it->second.erase(key);
    }
  }
  // Sorted so that INBOX, UNREAD and UNREAD, INBOX count as one set. The message keeps its own
  // order.
  std::vector<std::string> set = labels;
  std::sort(set.begin(), set.end());
  if (add) {
    ++label_sets_[set];
  } else if (auto it = label_sets_.find(set); it != label_sets_.end() && --it->second == 0) {
    // Sets no message has any more are dropped, so list_messages judges just those in use.
    label_sets_.erase(it);
  }
}

template <class Change>
void FakeGoogle::relabel(std::size_t pos, Change change) {
  // Out of the indexes under the old labels, then back in under the new ones. Without the first
  // step the message would still be listed under labels it has lost. The change must touch nothing
  // but labels.
  index_labels(pos, false);
  change(messages_[pos].labels);
  index_labels(pos, true);
}

// The pointer goes into the message vector, so it holds only under mu_ and until the next store(),
// which may move the elements. When an id was added twice, the first message is found.
const FakeGmailMessage* FakeGoogle::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &messages_[it->second.front()];
}

std::optional<FakeGmailMessage> FakeGoogle::message(const std::string& id) const {
  std::lock_guard lk(mu_);
  // Hands out a copy, which stays valid after the lock is released.
  if (const auto* m = find(id)) return *m;
  return std::nullopt;
}

std::vector<std::string> FakeGoogle::labels_of(const std::string& id) const {
  std::lock_guard lk(mu_);
  const auto* m = find(id);
  // An unknown id gives the same empty list as a message without labels.
  return m ? m->labels : std::vector<std::string>{};
}

std::size_t FakeGoogle::count_labelled(const std::string& label) const {
  std::lock_guard lk(mu_);
  // Answered from the label index without a walk over the messages, and messages in spam or trash
  // count too.
  auto it = by_label_.find(label);
  return it == by_label_.end() ? 0 : it->second.size();
}

void FakeGoogle::set_labels(const std::string& id, std::vector<std::string> labels) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // Replaces the labels on each message stored under the id. The history id does not move, so a
  // client watching it sees no change.
  for (std::size_t pos : it->second) relabel(pos, [&](std::vector<std::string>& l) { l = labels; });
}

void FakeGoogle::add_label(const std::string& id, const std::string& name) {
  std::lock_guard lk(mu_);
  user_labels_.emplace_back(id, name);
}

std::vector<std::pair<std::string, std::string>> FakeGoogle::user_labels() const {
  std::lock_guard lk(mu_);
  return user_labels_;
}

std::uint64_t FakeGoogle::history_id() const {
  std::lock_guard lk(mu_);
  return history_id_;
}

void FakeGoogle::expire_history() {
  std::lock_guard lk(mu_);
  // Starting points below the current id now get 404, while the current id itself still works, as
  // history() refuses just what is smaller.
  history_floor_ = history_id_;
}

void FakeGoogle::set_override(Override o) {
  std::lock_guard lk(mu_);
  override_ = std::move(o);
}

// Compares the end of the path: "/messages" does not find a request for "/messages/1a". An empty
// method accepts each one.
std::vector<FakeRequest> FakeGoogle::requests_to(std::string_view suffix, std::string_view method) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path.ends_with(suffix) && (method.empty() || r.method == method)) out.push_back(r);
  return out;
}

FakeResponse FakeGoogle::handle(const FakeRequest& req) {
  Override o;
  {
    std::lock_guard lk(mu_);
    // Copied and then called without the lock, so an override may use the public methods that take
    // it. When it returns nothing, the normal answer follows.
    o = override_;
  }
  if (o)
    if (auto r = o(req)) return *r;
  std::lock_guard lk(mu_);
  // Comes before the bearer check, since a client asks here for its first access token.
  if (req.path == "/token") return token(req);
  if (req.path == "/v1/people/me/connections") {
    std::string auth = req.header("Authorization");
    if (!auth.starts_with("Bearer ")) return unauthenticated();
    // The 7 is the length of "Bearer ".
    auto it = access_.find(auth.substr(7));
    if (it == access_.end() || !it->second) return unauthenticated();
    return connections(req);
  }
  if (req.path.starts_with(kUserBase)) {
    std::string auth = req.header("Authorization");
    if (!auth.starts_with("Bearer ")) return unauthenticated();
    auto it = access_.find(auth.substr(7));
    if (it == access_.end() || !it->second) return unauthenticated();
    // Charged after the token check, so a 401 costs nothing, but before the path is looked at, so
    // an unknown Gmail path is charged as well.
    if (auto refused = charge(req)) return *refused;
    return gmail(req, std::string_view(req.path).substr(kUserBase.size()));
  }
  return not_found();
}

FakeResponse FakeGoogle::token(const FakeRequest& req) {
  if (req.method != "POST") return FakeResponse::json(405, R"({"error":"invalid_request"})");
  if (!req.header("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return FakeResponse::json(400, R"({"error":"invalid_request","error_description":"Bad content type"})");
  auto f = form_fields(req.body);
  // A field missing from the form reads as empty here, so it is compared like a wrong value.
  if (f["client_id"] != kClientId || f["client_secret"] != kClientSecret)
    return FakeResponse::json(401, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})");
  if (f["grant_type"] != "refresh_token")
    return FakeResponse::json(400, R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type: "})");
  auto it = refresh_.find(f["refresh_token"]);
  if (it == refresh_.end())
    return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
  // Both values are copied out, because the rotation below erases the entry they come from.
  auto [lifetime, rotate] = it->second;
  // Access and refresh tokens share one counter: an exchange that rotates uses two numbers in a
  // row.
  std::string access = fmt::format("ya29.fake-{}", next_token_++);
  issued_.push_back(access);
  access_[access] = true;
  Json out = Json::object();
  out["access_token"] = access;
  out["expires_in"] = lifetime;
  if (rotate) {
    std::string next = fmt::format("1//fake-refresh-{}", next_token_++);
    // The used token stops working at once, and sending it again gives invalid_grant. Its
    // successor has the same lifetime and rotates in turn.
    refresh_.erase(it);
    refresh_[next] = {lifetime, rotate};
    out["refresh_token"] = next;
  }
  out["scope"] = "https://www.googleapis.com/auth/gmail.modify openid https://www.googleapis.com/auth/userinfo.email";
  out["token_type"] = "Bearer";
  return FakeResponse::json(200, out.dump());
}

FakeResponse FakeGoogle::gmail(const FakeRequest& req, std::string_view path) {
  if (path == "/profile" && req.method == "GET") {
    // threadsTotal repeats the message count; threads are not counted. The history id goes out as
    // a string, as Gmail sends its 64-bit numbers.
    Json out = {{"emailAddress", email_},
                {"messagesTotal", messages_.size()},
                {"threadsTotal", messages_.size()},
                {"historyId", std::to_string(history_id_)}};
    return FakeResponse::json(200, out.dump());
  }
  // The fixed paths come before the loop below, which would otherwise read "send" or "batchModify"
  // as a message id.
  if (path == "/messages" && req.method == "GET") return list_messages(req);
  if (path == "/messages/batchModify" && req.method == "POST") return batch_modify(req);
  if (path == "/history" && req.method == "GET") return history(req);
  if (path == "/labels") return labels(req);
  if (path == "/messages/send" && req.method == "POST") return send_message(req);
  for (std::string kind : {"messages", "threads"}) {
    std::string prefix = "/" + kind + "/";
    if (!path.starts_with(prefix)) continue;
    std::string rest(path.substr(prefix.size()));
    // For "/messages/1a/modify" the rest is "1a/modify", the id "1a" and the action "/modify".
    // Without a slash the action is empty, which is a plain fetch.
    auto slash = rest.find('/');
    std::string id = percent_decode(rest.substr(0, slash));
    std::string action = slash == std::string::npos ? "" : rest.substr(slash);
    if (kind == "messages" && action.empty() && req.method == "GET") return get_message(req, id);
    if (action == "/modify" && req.method == "POST") return modify(kind, id, req, false);
    if (action == "/trash" && req.method == "POST") return modify(kind, id, req, true);
  }
  return not_found();
}

bool FakeGoogle::matches(const FakeGmailMessage& m, const std::string& query, bool include_spam_trash,
                         std::string* error) const {
  auto terms = query_terms(query);
  bool names_spam_or_trash = false;
  // No value means the term is not understood, which turns the whole query into an error. Bare
  // words and unknown operators end up there.
  auto term_matches = [&](const std::string& t) -> std::optional<bool> {
    auto colon = t.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string op = lower(t.substr(0, colon));
    std::string arg = unquote(t.substr(colon + 1));
    if (op == "in") {
      std::string l = lower(arg);
      if (l == "inbox") return has_label(m, "INBOX");
      if (l == "sent") return has_label(m, "SENT");
      // The comma sets the flag before the verdict is returned. Naming spam or trash lifts their
      // default exclusion below, even when this message has neither label.
      if (l == "spam") return names_spam_or_trash = true, has_label(m, "SPAM");
      if (l == "trash") return names_spam_or_trash = true, has_label(m, "TRASH");
      return std::nullopt;
    }
    if (op == "is" && lower(arg) == "unread") return has_label(m, "UNREAD");
    // The argument is in seconds and the stored date in milliseconds: after:1700000000 accepts
    // 1700000000000 and later.
    if (op == "after") return m.internal_date_ms >= std::stoll(arg) * 1000;
    if (op == "newer_than" && arg.ends_with("d"))
      return m.internal_date_ms >= app_clock().wall_ms() - std::stoll(arg) * 86'400'000;
    // Brackets are taken off the header but not off the argument, so the query must give the id
    // without them.
    if (op == "rfc822msgid") return iequals(strip_brackets(first_header(m.raw, "Message-ID")), arg);
    // Looks in the whole From value, so part of a name matches as well as part of an address.
    if (op == "from") return lower(first_header(m.raw, "From")).find(lower(arg)) != std::string::npos;
    return std::nullopt;
  };
  // Terms outside a group must all hold, while a group holds when one of its terms does. Each term
  // is evaluated even once the result is settled, so an unknown one is still reported.
  bool all = true;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i] == "(") {
      bool any = false;
      // Shares the index with the outer loop, whose next step then passes the closing parenthesis.
      // A group left open runs to the last term, and an empty one matches nothing.
      for (++i; i < terms.size() && terms[i] != ")"; ++i) {
        if (terms[i] == "OR") continue;
        auto r = term_matches(terms[i]);
        if (!r) return *error = "Invalid query: " + terms[i], false;
        any = any || *r;
      }
      all = all && any;
      continue;
    }
    auto r = term_matches(terms[i]);
    if (!r) return *error = "Invalid query: " + terms[i], false;
    all = all && *r;
  }
  // Messages in spam or trash stay hidden unless the caller includes them or the query named
  // either place.
  if (!include_spam_trash && !names_spam_or_trash && (has_label(m, "SPAM") || has_label(m, "TRASH"))) return false;
  return all;
}

FakeResponse FakeGoogle::list_messages(const FakeRequest& req) {
  auto get = [&](const char* k) -> std::string {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  std::size_t max = get("maxResults").empty() ? 100 : std::stoul(get("maxResults"));
  if (max > 500) return bad_request("Invalid maxResults");
  // The page token is the number of matches to skip, counted in the list as it stands at this
  // call.
  std::size_t offset = get("pageToken").empty() ? 0 : std::stoul(get("pageToken"));
  bool include = get("includeSpamTrash") == "true";
  const std::string q = get("q");
  std::string error;
  // Whether a query is understood does not depend on the message: the first one tells (and an
  // empty mailbox answers any query).
  if (!messages_.empty()) {
    (void)matches(messages_.front(), q, include, &error);
    if (!error.empty()) return bad_request(error);
  }
  // Only the messages carrying every label the query asks for outside a group can match: the
  // smallest such set is walked, in listing order. A query of labels alone is decided by a
  // message's labels, so its count comes from the label sets and the walk stops at the page.
  static const std::set<ListKey> kNone;
  // Starts with the whole listing and narrows: for in:inbox is:unread with 5000 messages in the
  // inbox and 3 unread, just the 3 are walked.
  const std::set<ListKey>* walk = &listed_;
  bool labels_only = true, grouped = false;
  for (const auto& t : query_terms(q)) {
    if (t == "(" || t == ")") {
      grouped = t == "(";
      continue;
    }
    if (grouped && t == "OR") continue;
    auto label = label_term(t);
    if (!label) {
      // Such a term needs the date or headers, so the label sets cannot decide the query, even
      // when it stands inside a group.
      labels_only = false;
      continue;
    }
    // Within a group a label is one choice among several. A message without it may still match, so
    // it must not narrow the walk.
    if (grouped) continue;
    auto it = by_label_.find(*label);
    const std::set<ListKey>* with = it == by_label_.end() ? &kNone : &it->second;
    if (with->size() < walk->size()) walk = with;
  }
  std::size_t total = 0;
  std::map<std::vector<std::string>, bool> by_labels;  // a query of labels alone: its verdicts
  if (labels_only) {
    // Stands in for each message with a given label set, as the query looks at nothing else. With
    // 40 messages in INBOX alone and 3 in INBOX and UNREAD, is:unread totals 3.
    FakeGmailMessage probe;
    for (const auto& [labels, n] : label_sets_) {
      probe.labels = labels;
      bool match = matches(probe, q, include, &error);
      by_labels.emplace(labels, match);
      if (match) total += n;
    }
  }
  auto match = [&](const FakeGmailMessage& m) {
    if (!labels_only) return matches(m, q, include, &error);
    std::vector<std::string> labels = m.labels;
    // The keys are sorted label sets, so the lookup must sort as well. index_labels gives each
    // stored message's set an entry, so at() finds it.
    std::sort(labels.begin(), labels.end());
    return by_labels.at(labels);
  };
  // Newest first, as Gmail lists; among equal dates the earlier arrival first.
  Json arr = Json::array();
  std::size_t found = 0;
  for (const auto& key : *walk) {
    // The total is already known, so the walk can end with the page. For other queries it goes to
    // the end, because the matches it meets are the count.
    if (labels_only && found >= offset + max) break;
    const auto& m = messages_[key.pos];
    if (!match(m)) continue;
    if (found >= offset && found < offset + max) arr.push_back({{"id", m.id}, {"threadId", m.thread_id}});
    ++found;
  }
  // The walk may have stopped early, so its own count is replaced by the full one.
  if (labels_only) found = total;
  Json out = Json::object();
  if (offset < found) out["messages"] = arr;
  // With 250 matches and pages of 100 the tokens are "100" and "200", and the third page has none.
  if (offset + max < found) out["nextPageToken"] = std::to_string(offset + max);
  out["resultSizeEstimate"] = found;
  return FakeResponse::json(200, out.dump());
}

FakeResponse FakeGoogle::get_message(const FakeRequest& req, const std::string& id) {
  const FakeGmailMessage* found = find(id);
  if (!found) return not_found();
  const auto& m = *found;
  auto fmt_it = req.query.find("format");
  // "metadata" adds the chosen headers and "raw" the encoded message. Other formats, "full" among
  // them, get the common fields alone.
  std::string format = fmt_it == req.query.end() ? "full" : fmt_it->second;
  Json out = Json::object();
  out["id"] = m.id;
  out["threadId"] = m.thread_id;
  // Left out and not sent as an empty list, so a client must cope with the field missing.
  if (!m.labels.empty()) out["labelIds"] = json_labels(m.labels);
  out["snippet"] = "";
  if (format == "metadata") {
    auto wanted = query_values(req, "metadataHeaders");
    Json headers = Json::array();
    for (auto& [k, v] : headers_of(m.raw)) {
      // Without named headers they are all returned. Names are compared without regard to case.
      bool keep = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](auto& w) { return iequals(w, k); });
      if (keep) headers.push_back({{"name", k}, {"value", v}});
    }
    out["payload"] = {{"partId", ""}, {"mimeType", "text/plain"}, {"filename", ""}, {"headers", headers}};
  }
  out["sizeEstimate"] = m.raw.size();
  out["historyId"] = std::to_string(history_id_);
  out["internalDate"] = std::to_string(m.internal_date_ms);
  // Padding is chosen per message, so tests can feed a client both forms of base64url.
  if (format == "raw") out["raw"] = base64url(m.raw, m.pad_raw);
  return FakeResponse::json(200, out.dump());
}

FakeResponse FakeGoogle::history(const FakeRequest& req) {
  auto it = req.query.find("startHistoryId");
  if (it == req.query.end()) return bad_request("startHistoryId is required");
  std::uint64_t start = std::stoull(it->second);
  // A 404 tells a client that its starting point is too old and that it has to list the mailbox
  // afresh.
  if (start < history_floor_) return not_found();
  auto label_it = req.query.find("labelId");
  Json records = Json::array();
  for (auto& h : history_) {
    // Strictly newer: a client that sends the latest id gets no records, just the current history
    // id.
    if (h.id <= start) continue;
    // Filters on the labels at arrival, while the answer below shows the labels the message has
    // now.
    if (label_it != req.query.end() &&
        std::find(h.labels.begin(), h.labels.end(), label_it->second) == h.labels.end())
      continue;
    // Found for each record, since a record is made together with its message and messages are not
    // removed.
    const FakeGmailMessage* m = find(h.message_id);
    Json msg = {{"id", h.message_id}, {"threadId", m->thread_id}};
    Json added = {{"id", m->id}, {"threadId", m->thread_id}};
    if (!m->labels.empty()) added["labelIds"] = json_labels(m->labels);
    records.push_back({{"id", std::to_string(h.id)},
                       {"messages", Json::array({msg})},
                       {"messagesAdded", Json::array({{{"message", added}}})}});
  }
  Json out = Json::object();
  if (!records.empty()) out["history"] = records;
  out["historyId"] = std::to_string(history_id_);
  return FakeResponse::json(200, out.dump());
}

FakeResponse FakeGoogle::modify(const std::string& kind, const std::string& id, const FakeRequest& req, bool trash) {
  std::vector<std::string> add, remove;
  // Trashing is the same change with fixed labels, and the request body is not read.
  if (trash) {
    add = {"TRASH"};
    remove = {"INBOX"};
  } else {
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // checks.
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return bad_request("Invalid JSON payload received.");
    add = string_list(body, "addLabelIds");
    remove = string_list(body, "removeLabelIds");
    if (add.empty() && remove.empty()) return bad_request("No label add or removes specified");
  }
  static const std::vector<std::string> kSystem = {"INBOX", "SENT", "TRASH", "SPAM", "UNREAD", "STARRED", "IMPORTANT"};
  // Just the additions are checked. Removing an unknown label is accepted and has no effect.
  for (auto& l : add) {
    bool known = std::find(kSystem.begin(), kSystem.end(), l) != kSystem.end() ||
                 std::any_of(user_labels_.begin(), user_labels_.end(), [&](auto& u) { return u.first == l; });
    if (!known) return bad_request("Invalid label: " + l);
  }
  std::vector<std::size_t> positions;
  if (kind == "messages") {
    if (auto it = by_id_.find(id); it != by_id_.end()) positions = it->second;
  } else {
    // There is no index by thread, so the whole vector is scanned.
    for (std::size_t pos = 0; pos < messages_.size(); ++pos)
      if (messages_[pos].thread_id == id) positions.push_back(pos);
  }
  Json touched = Json::array();
  for (std::size_t pos : positions) {
    relabel(pos, [&](std::vector<std::string>& labels) { change_labels(labels, add, remove); });
    const auto& m = messages_[pos];
    touched.push_back({{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", json_labels(m.labels)}});
  }
  // Nothing touched means an unknown id. Returning here leaves the history id where it was.
  if (touched.empty()) return not_found();
  // The id moves but no record is added: history() reports new messages, not label changes.
  ++history_id_;
  // A message answers with itself, a thread with its id and the list of its messages.
  if (kind == "messages") return FakeResponse::json(200, touched[0].dump());
  return FakeResponse::json(200, Json{{"id", id}, {"messages", touched}}.dump());
}

FakeResponse FakeGoogle::batch_modify(const FakeRequest& req) {
  auto body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad_request("Invalid JSON payload received.");
  auto ids = string_list(body, "ids");
  if (ids.empty()) return bad_request("No ids specified");
  if (ids.size() > 1000) return bad_request("Too many ids specified (max 1000)");
  auto add = string_list(body, "addLabelIds");
  auto remove = string_list(body, "removeLabelIds");
  std::set<std::size_t> positions;  // an id named twice is changed once
  // Unknown ids are passed over without an error, so the answer is 204 even when none was found.
  for (const auto& id : ids)
    if (auto it = by_id_.find(id); it != by_id_.end()) positions.insert(it->second.begin(), it->second.end());
  for (std::size_t pos : positions)
    relabel(pos, [&](std::vector<std::string>& labels) { change_labels(labels, add, remove); });
  // One step for the whole batch, however many messages changed.
  ++history_id_;
  FakeResponse r{204, ""};
  return r;
}

FakeResponse FakeGoogle::labels(const FakeRequest& req) {
  if (req.method == "GET") {
    Json arr = Json::array();
    for (auto l : {"INBOX", "SENT", "TRASH", "SPAM", "UNREAD", "STARRED", "IMPORTANT"})
      arr.push_back({{"id", l}, {"name", l}, {"type", "system"}});
    for (auto& [id, name] : user_labels_) arr.push_back({{"id", id}, {"name", name}, {"type", "user"}});
    return FakeResponse::json(200, Json{{"labels", arr}}.dump());
  }
  if (req.method == "POST") {
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
      return bad_request("Invalid label name");
    std::string name = body["name"].get<std::string>();
    // Names that differ just in case are duplicates: "Work" conflicts with "work". System names
    // are not part of this check.
    for (auto& [id, existing] : user_labels_)
      if (iequals(existing, name))
        return google_error(409, "Label name exists or conflicts", "ALREADY_EXISTS", "duplicate");
    std::string id = fmt::format("Label_{}", next_label_++);
    user_labels_.emplace_back(id, name);
    Json out = {{"id", id},
                {"name", name},
                {"messageListVisibility", "show"},
                {"labelListVisibility", "labelShow"},
                {"type", "user"}};
    return FakeResponse::json(200, out.dump());
  }
  return not_found();
}


// messages.send: the raw message in base64url (padding optional, as Gmail accepts), an
// optional threadId that must name a known thread. The sent copy gets the label SENT.
FakeResponse FakeGoogle::send_message(const FakeRequest& req) {
  Json body;
  try {
    // This parse throws on broken JSON, and the handler below turns that into a 400 answer.
    body = Json::parse(req.body);
  } catch (const std::exception&) {
    return bad_request("Invalid JSON payload received.");
  }
  if (!body.is_object() || !body.contains("raw") || !body["raw"].is_string() || body["raw"].get<std::string>().empty())
    return bad_request("'raw' RFC822 payload message string or uploading message via /upload/* URL required");
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw;
  // Collects 6 bits per character and gives off a byte once 8 are there. For "TWFu", T and W make
  // 12 bits, which yields "M" and leaves 4; F yields "a" and u yields "n". Bits left over at the
  // end are dropped.
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : body["raw"].get<std::string>()) {
    // Padding ends the data, and what follows it is not read.
    if (c == '=') break;
    auto p = alphabet.find(c);
    // The URL form is required: '+' and '/' of plain base64 are refused. The message quotes at
    // most 40 characters of the input.
    if (p == std::string::npos) return bad_request("Invalid value for ByteString: " + body["raw"].get<std::string>().substr(0, 40));
    buf = (buf << 6) | static_cast<std::uint32_t>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  FakeGmailMessage m;
  m.raw = raw;
  m.labels = {"SENT"};
  if (body.contains("threadId")) {
    if (!body["threadId"].is_string()) return bad_request("Invalid value at 'message.thread_id'");
    std::string thread = body["threadId"].get<std::string>();
    bool known = false;
    for (auto& existing : messages_) known = known || existing.thread_id == thread;
    // Refused before an id is taken or history moves, so a failed send leaves no trace.
    if (!known) return not_found();
    m.thread_id = thread;
  }
  // Called with mu_ held (see handle): the same steps as add_message.
  m.id = fmt::format("{:x}", next_id_++);
  if (m.thread_id.empty()) m.thread_id = m.id;
  m.internal_date_ms = app_clock().wall_ms();
  ++history_id_;
  history_.push_back(HistoryRecord{history_id_, m.id, m.labels});
  // Built before the message is moved into the store, as its fields cannot be relied on
  // afterwards.
  Json out = {{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", Json::array({"SENT"})}};
  store(std::move(m));
  return FakeResponse::json(200, out.dump());
}

}  // namespace tovrand::test

namespace tovrand::test {

void FakeGoogle::add_person(const std::string& person_json) {
  std::lock_guard lk(mu_);
  // Kept as text and parsed when listed, so malformed JSON shows up at the first listing that
  // reaches it and not here.
  people_.push_back(person_json);
}

FakeResponse FakeGoogle::connections(const FakeRequest& req) {
  if (req.method != "GET") return not_found();
  // The mask has to be present, but it is not applied: each person is returned as added.
  auto fields = req.query.find("personFields");
  if (fields == req.query.end() || fields->second.empty())
    return FakeResponse::json(400, R"({"error":{"code":400,"message":"personFields mask is required.","status":"INVALID_ARGUMENT"}})");
  std::size_t size = 100;
  if (auto ps = req.query.find("pageSize"); ps != req.query.end()) {
    // std::stoul throws on text that is not a number and on one too large, and both become a 400
    // answer.
    try {
      size = std::stoul(ps->second);
    } catch (...) {
      return FakeResponse::json(400, R"({"error":{"code":400,"message":"Invalid pageSize","status":"INVALID_ARGUMENT"}})");
    }
    // 0 means the default of 100, and larger sizes are cut to 1000: a request for 5000 gets 1000.
    if (size == 0 || size > 1000) size = size == 0 ? 100 : 1000;
  }
  std::size_t start = 0;
  if (auto tok = req.query.find("pageToken"); tok != req.query.end()) {
    if (!tok->second.starts_with("ptok-"))
      return FakeResponse::json(400, R"({"error":{"code":400,"message":"Page token is not valid.","status":"INVALID_ARGUMENT"}})");
    // Skips the 5 characters of the prefix: "ptok-200" starts at person 200.
    start = std::stoul(tok->second.substr(5));
  }
  Json out = Json::object();
  Json list = Json::array();
  for (std::size_t i = start; i < people_.size() && i < start + size; ++i) list.push_back(Json::parse(people_[i]));
  // A start beyond the last person leaves the list empty, and the field is then left out.
  if (!list.empty()) out["connections"] = std::move(list);
  // With 250 people and pages of 100 the tokens are "ptok-100" and "ptok-200", and the last page
  // has none.
  if (start + size < people_.size()) out["nextPageToken"] = fmt::format("ptok-{}", start + size);
  out["totalPeople"] = people_.size();
  out["totalItems"] = people_.size();
  return FakeResponse::json(200, out.dump());
}

}  // namespace tovrand::test
