/*
 * Plays the mail part of Microsoft Graph and its OAuth token endpoint from memory, for tests that
 * point the program's settings here. A request enters through the callback given to server_,
 * passes limited() first when limits are on and the path is under /v1.0/, and then reaches
 * handle(), which asks the interceptor before choosing the token or the Graph branch. The token
 * branch puts access tokens into access_tokens_, and handle_graph refuses bearer tokens not found
 * there. Mailbox, tokens, drafts and contacts are guarded by mu_: handle_graph holds it while the
 * list, folder and draft helpers run, so those must not lock it again. One counter_ numbers
 * tokens, messages, folders, drafts and attachments, so the ids of one kind may have gaps.
 */
#include "support/fake_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "outlook/limits.hpp"
#include "util/url.hpp"

namespace tovrand::test {

namespace {

using nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

FakeResponse json_answer(int status, const ordered_json& body) { return FakeResponse{status, body.dump()}; }

// Graph nests its errors as {"error": {"code", "message"}}. The OAuth refusals in handle_token,
// apart from its 405, use a flat "error" string instead, so the two shapes must not be mixed.
FakeResponse graph_error(int status, const std::string& code, const std::string& message) {
  ordered_json body = {{"error", {{"code", code}, {"message", message}}}};
  return json_answer(status, body);
}

// Calendar arithmetic of the fake itself, kept apart from the code under test.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the counted year.
  y -= m <= 2;
  // A plain division would round negative years toward zero; taking 399 off first makes it round
  // down, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. March becomes month 0 and January month 10, and (153 * month + 2) / 5
  // gives the days before that month: 31 for April, 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01. For that date
  // y is 1969, era 4, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The reverse of days_from_civil, with the milliseconds cut off. 1700000000000 is day 19675 with
// 80000 seconds left, which comes out as 2023-11-14T22:13:20Z.
std::string iso_datetime(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t z = secs / 86400 + 719468;
  std::int64_t rest = secs % 86400;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
  // year does not spill into the next. For day 8658 of the era it is (8658 - 5) / 365 = 23.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into a calendar month: 8 becomes November, 10 becomes
  // January. January and February belong to the next calendar year, which the m <= 2 in the format
  // call adds back.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y + (m <= 2), m, d, rest / 3600, (rest % 3600) / 60,
                     rest % 60);
}

// "YYYY-MM-DDTHH:MM:SSZ" (Graph also takes fractions, which the provider never sends).
std::optional<std::int64_t> parse_iso(const std::string& s) {
  int y, mo, d, h, mi, se;
  char z = 0;
  // The length check is what refuses trailing text, since sscanf stops after its seventh field
  // without looking further. The %c must read the Z, so times with another offset fail as well.
  if (s.size() != 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // days_from_civil returns 64 bits, which keeps the sum from overflowing int. The result is a
  // whole number of seconds in milliseconds, the precision compile_filter compares at.
  return (days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) * 1000;
}

// One $filter clause: property, operator and literal.
struct Clause {
  // May be a path such as from/emailAddress/address; compile_filter compares it exactly, case
  // included.
  std::string property;
  std::string op;
  std::string literal;  // unquoted text of a string literal, or the bare token
  // Tells 'true' from true: compile_filter wants bare tokens for dates and booleans, and quoted
  // text for addresses and message ids.
  bool quoted = false;
};

// Reads "<property> <op> <literal>" and nothing after it. A string literal runs between
// single quotes, a doubled quote standing for one; a stray quote is a syntax error.
std::optional<Clause> parse_clause(const std::string& f) {
  // Splits at the first two spaces and leaves the remainder as the literal. "internetMessageId eq
  // 'a''b'" gives the property, "eq" and the text a'b.
  Clause c;
  std::size_t sp1 = f.find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  std::size_t sp2 = f.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::nullopt;
  c.property = f.substr(0, sp1);
  c.op = f.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string rest = f.substr(sp2 + 1);
  if (!rest.empty() && rest.front() == '\'') {
    c.quoted = true;
    std::size_t i = 1;
    for (;;) {
      if (i >= rest.size()) return std::nullopt;  // unterminated
      if (rest[i] == '\'') {
        // A doubled quote adds one quote and the scan goes on; a single one ends the literal, and
        // i must then stand at the end of the text.
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          c.literal.push_back('\'');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      c.literal.push_back(rest[i++]);
    }
    // This also turns down joined clauses such as "... eq 'x' and isRead eq true", as the fake
    // evaluates one clause per filter.
    if (i != rest.size()) return std::nullopt;  // text after the literal
  } else {
    // A bare token may hold neither a space nor a quote, so "isRead eq false and ..." fails here
    // in the same way.
    if (rest.empty() || rest.find_first_of(" '") != std::string::npos) return std::nullopt;
    c.literal = rest;
  }
  return c;
}

using Predicate = std::function<bool(const GraphMessage&)>;

// Turns a filter into a test on one message, or nullopt for a property, operator or literal kind
// it does not support. list_messages answers nullopt with a 400, so an unsupported filter shows up
// as an error and not as an unfiltered list.
std::optional<Predicate> compile_filter(const std::string& f) {
  auto c = parse_clause(f);
  if (!c) return std::nullopt;
  if (c->property == "receivedDateTime" && !c->quoted) {
    auto at = parse_iso(c->literal);
    if (!at) return std::nullopt;
    std::int64_t t = *at;
    // Received times are cut to whole seconds because that is what iso_datetime shows the client.
    // A message at 1700000000500 is listed as 22:13:20Z, and "gt" that same second must not return
    // it again, while "ge" does.
    if (c->op == "gt") return Predicate([t](const GraphMessage& m) { return m.received_ms / 1000 * 1000 > t; });
    if (c->op == "ge") return Predicate([t](const GraphMessage& m) { return m.received_ms / 1000 * 1000 >= t; });
    if (c->op == "lt") return Predicate([t](const GraphMessage& m) { return m.received_ms / 1000 * 1000 < t; });
    return std::nullopt;
  }
  if (c->property == "isRead" && c->op == "eq" && !c->quoted && (c->literal == "true" || c->literal == "false")) {
    bool want = c->literal == "true";
    return Predicate([want](const GraphMessage& m) { return m.is_read == want; });
  }
  if (c->property == "from/emailAddress/address" && c->op == "eq" && c->quoted) {
    // Sender addresses match without regard to case, so both sides are lowered; the message id
    // below has to match exactly.
    std::string want = lower(c->literal);
    return Predicate([want](const GraphMessage& m) { return lower(m.from_address) == want; });
  }
  if (c->property == "internetMessageId" && c->op == "eq" && c->quoted) {
    std::string want = c->literal;
    return Predicate([want](const GraphMessage& m) { return m.internet_message_id == want; });
  }
  return std::nullopt;
}

// An empty result means that no $select was sent, and callers then give every property they know.
// A $select that is present but blank yields a set with one blank name, which matches no property.
std::set<std::string> selected(const FakeRequest& req) {
  std::set<std::string> out;
  auto it = req.query.find("$select");
  if (it == req.query.end()) return out;
  std::string s = it->second;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto comma = s.find(',', pos);
    out.insert(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The address stands in for the display name too, as the stored messages hold plain addresses.
ordered_json recipients(const std::vector<std::string>& addresses) {
  ordered_json out = ordered_json::array();
  for (const auto& a : addresses) out.push_back({{"emailAddress", {{"name", a}, {"address", a}}}});
  return out;
}

// The etag and the id are written whatever $select says, as clients need the id to act on the
// message. Passing an empty set gives the full form, which the move and PATCH answers use.
ordered_json message_json(const GraphMessage& m, const std::set<std::string>& sel) {
  ordered_json j = ordered_json::object();
  j["@odata.etag"] = fmt::format("W/\"etag-{}\"", m.id);
  j["id"] = m.id;
  auto want = [&](const char* name) { return sel.empty() || sel.count(name) != 0; };
  if (want("receivedDateTime")) j["receivedDateTime"] = iso_datetime(m.received_ms);
  if (want("isRead")) j["isRead"] = m.is_read;
  if (want("categories")) j["categories"] = m.categories;
  if (want("internetMessageId")) j["internetMessageId"] = m.internet_message_id;
  if (want("toRecipients")) j["toRecipients"] = recipients(m.to);
  if (want("ccRecipients")) j["ccRecipients"] = recipients(m.cc);
  if (want("parentFolderId")) j["parentFolderId"] = m.folder;
  return j;
}

// Splits at & and = before decoding, so an encoded & or = inside a value survives. Parts without =
// are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    std::string part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (!part.empty() && eq != std::string::npos)
      out[percent_decode(part.substr(0, eq), true)] = percent_decode(part.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// An absent, blank or non-numeric value gives nullopt, so callers fall back to their default as if
// the parameter had not been sent.
std::optional<std::size_t> number_param(const FakeRequest& req, const char* name) {
  auto it = req.query.find(name);
  if (it == req.query.end()) return std::nullopt;
  if (it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(it->second);
}

}  // namespace

std::string outlook_com_headers(const std::string& from) {
  // Takes what follows the last @. Without one the substring starts at the end and is empty, which
  // leads to the fallback domain below.
  std::string domain = from.substr(from.rfind('@') == std::string::npos ? from.size() : from.rfind('@') + 1);
  domain = domain.substr(0, domain.find_first_of("> "));
  if (domain.empty()) domain = "sender.example";
  // As Outlook.com's receiving servers write them: no authserv-id, folded lines, the
  // composite verdict, and the organisation headers of the anonymous (outside) submission.
  return fmt::format(
      "Authentication-Results: spf=pass (sender IP is 203.0.113.25)\r\n smtp.mailfrom={0}; dkim=pass (signature was "
      "verified)\r\n header.d={0};dmarc=pass action=none\r\n header.from={0};compauth=pass reason=100\r\n"
      "Received-SPF: Pass (protection.outlook.com: domain of {0} designates 203.0.113.25 as\r\n permitted sender) "
      "receiver=protection.outlook.com; client-ip=203.0.113.25; helo=mail.{0}; pr=C\r\n"
      "X-MS-Exchange-Organization-MessageDirectionality: Incoming\r\n"
      "X-MS-Exchange-Organization-AuthSource: DB1PEPF00039231.eurprd02.prod.outlook.com\r\n"
      "X-MS-Exchange-Organization-AuthAs: Anonymous\r\n"
      "X-MS-Exchange-Organization-SCL: 1\r\n"
      "X-Microsoft-Antispam: BCL:0;\r\n",
      domain);
}

// The receiving server's headers come first, above the sender's own, as a delivered message has
// them. A non-empty extra_headers must end with CR LF, because the line end written after it is
// the blank line that starts the body. The Date is fixed and does not follow a message's
// received_ms.
std::string make_mime(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& message_id, const std::string& extra_headers, const std::string& body) {
  return fmt::format(
      "{}From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: {}\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n{}\r\n{}",
      outlook_com_headers(from), from, to, subject, message_id, extra_headers, body);
}

// Seeds the well-known folders. Their third field must be lower case, as resolve_folder lowers the
// name it looks for, and handle_reply_draft uses the ids fld-drafts and fld-sent literally. The
// callback captures this, so the object must stay at its address while the server runs.
FakeGraph::FakeGraph()
    : folders_{{"fld-inbox", "Inbox", "inbox"},         {"fld-drafts", "Drafts", "drafts"},
               {"fld-sent", "Sent Items", "sentitems"}, {"fld-deleted", "Deleted Items", "deleteditems"},
               {"fld-junk", "Junk Email", "junkemail"}, {"fld-archive", "Archive", "archive"},
               {"fld-outbox", "Outbox", "outbox"}},
      server_([this](const FakeRequest& req) {
        // Token requests go to /consumers/ and so escape the mailbox limits. Without limits the
        // latency is handed to the server as a delay on the answer, added to any delay the answer
        // already has; limited() waits by itself instead.
        if (limits_on_ && req.path.rfind("/v1.0/", 0) == 0) return limited(req);
        FakeResponse out = handle(req);
        out.delay_ms += latency_ms_.load();
        return out;
      }) {
  use_quick_retry_bounds();
}

void FakeGraph::set_latency(std::chrono::milliseconds latency) { latency_ms_ = static_cast<int>(latency.count()); }

void FakeGraph::enforce_limits(bool on, std::size_t window_budget) {
  std::lock_guard lk(mu_);
  // A budget of 0 selects the limit in outlook/limits.hpp; tests can pass a small one to reach the
  // 429 after a few requests.
  window_budget_ = window_budget ? window_budget : outlook::limits::kMailboxRequestsPerWindow;
  // Requests counted before the call no longer use up the budget. in_flight_ is left alone, since
  // requests still being served will lower it when they finish.
  window_.clear();
  limits_on_ = on;
}

void FakeGraph::set_retry_after_seconds(int seconds) { retry_after_s_ = seconds; }

// Applies two limits, requests per sliding window and requests at one time. A refused request gets
// a 429 with Retry-After and is counted in throttled_, but takes no place in the window or in
// in_flight_, so retrying too early does not prolong the throttling.
FakeResponse FakeGraph::limited(const FakeRequest& req) {
  auto now = std::chrono::steady_clock::now();
  auto throttle = [&](const char* message) {
    ++throttled_;
    FakeResponse out = graph_error(429, "ApplicationThrottled", message);
    out.headers.emplace_back("Retry-After", std::to_string(retry_after_s_.load()));
    return out;
  };
  {
    // The lock covers just the admission. handle() takes mu_ itself, and holding it through the
    // wait below would serve requests one by one, so the concurrency limit could not be reached.
    std::lock_guard lk(mu_);
    // Entries leave once they are exactly one window old, so the budget comes back request by
    // request and not all at once.
    std::erase_if(window_, [&](auto t) { return now - t >= outlook::limits::kMailboxRequestWindow; });
    if (window_.size() >= window_budget_) return throttle("Application is over its MailboxRequests limit.");
    if (in_flight_ >= outlook::limits::kMailboxConcurrency)
      return throttle("Application is over its MailboxConcurrency limit.");
    window_.push_back(now);
    ++in_flight_;
    if (in_flight_ > peak_in_flight_) peak_in_flight_ = in_flight_;
  }
  FakeResponse out = handle(req);
  // The round trip's wait is served while the request is held, as the service counts it.
  std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms_.load()));
  // The place is given back after the wait, under the lock again because other requests read
  // in_flight_ while being admitted.
  std::lock_guard lk(mu_);
  --in_flight_;
  return out;
}

FakeGraph::~FakeGraph() = default;

std::string FakeGraph::base_url() const { return server_.base_url(); }

void FakeGraph::use_in_settings() const {
  // Starts from the current settings so that the rest of them stay as they are. The two paths must
  // agree with the prefixes that handle() compares.
  Settings s = settings();
  s.graph_api_base = base_url() + "/v1.0";
  s.ms_authority_base = base_url() + "/consumers/oauth2/v2.0";
  s.ms_client_id = kClientId;
  set_settings(s);
}

void FakeGraph::add_refresh_token(const std::string& token, bool rotate) {
  std::lock_guard lk(mu_);
  // The value is the rotate flag; adding a known token again replaces its flag.
  refresh_tokens_[token] = rotate;
}
void FakeGraph::revoke_refresh_token(const std::string& token) {
  // Access tokens granted earlier go on working; the next refresh with this token gets
  // invalid_grant.
  std::lock_guard lk(mu_);
  refresh_tokens_.erase(token);
}
// The lifetime is just reported to the client. The fake does not expire tokens by the clock;
// expire_access_tokens does that on demand.
void FakeGraph::set_expires_in(std::uint64_t seconds) {
  std::lock_guard lk(mu_);
  expires_in_ = seconds;
}
void FakeGraph::expire_access_tokens() {
  std::lock_guard lk(mu_);
  // Requests with earlier access tokens now get a 401, while refresh tokens stay valid, so a
  // client can recover by refreshing.
  access_tokens_.clear();
}
// Makes a token Graph accepts without a grant, so token_requests_ does not change.
std::string FakeGraph::issue_access_token() {
  std::lock_guard lk(mu_);
  std::string t = fmt::format("at-{}", ++counter_);
  access_tokens_.insert(t);
  return t;
}
std::size_t FakeGraph::token_requests() const {
  std::lock_guard lk(mu_);
  return token_requests_;
}
std::set<std::string> FakeGraph::live_refresh_tokens() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (auto& [t, rotate] : refresh_tokens_) out.insert(t);
  return out;
}

// Gives the message an id when it has none and returns the id in use. A given id is not checked
// for duplicates, and lookups stop at the first match.
std::string FakeGraph::add_message(GraphMessage m, const std::string& folder) {
  std::lock_guard lk(mu_);
  if (m.id.empty()) m.id = fmt::format("AAMk-{}", ++counter_);
  auto f = resolve_folder(folder);
  // Accepts a folder id or a well-known name and stores the id, which is what the listings
  // compare. A name that does not resolve is kept as it stands.
  m.folder = f ? *f : folder;
  messages_.push_back(m);
  return m.id;
}

std::optional<GraphMessage> FakeGraph::message(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& m : messages_)
    if (m.id == id) return m;
  return std::nullopt;
}

// Gives copies in order of arrival, and an empty list when the folder is unknown.
std::vector<GraphMessage> FakeGraph::messages_in(const std::string& folder) const {
  std::lock_guard lk(mu_);
  auto f = resolve_folder(folder);
  std::vector<GraphMessage> out;
  for (const auto& m : messages_)
    if (f && m.folder == *f) out.push_back(m);
  return out;
}

std::string FakeGraph::add_folder(const std::string& display_name) {
  std::lock_guard lk(mu_);
  std::string id = fmt::format("fld-{}", ++counter_);
  // Without a well-known name the folder is reachable by its id alone. Unlike the POST route, this
  // does not check whether the display name is taken.
  folders_.push_back({id, display_name, ""});
  return id;
}

std::vector<GraphFolder> FakeGraph::folders() const {
  std::lock_guard lk(mu_);
  return folders_;
}

std::string FakeGraph::folder_id(const std::string& well_known) const {
  std::lock_guard lk(mu_);
  return resolve_folder(well_known).value_or("");
}

// Imitates a mailbox without an Archive folder: switching it off removes the folder as well as the
// name. Switching it on again sets the flag but does not bring the folder back.
void FakeGraph::set_archive_well_known(bool present) {
  std::lock_guard lk(mu_);
  archive_well_known_ = present;
  if (!present) std::erase_if(folders_, [](const GraphFolder& f) { return f.well_known == "archive"; });
}

void FakeGraph::set_default_page_size(std::size_t n) {
  std::lock_guard lk(mu_);
  default_page_size_ = n;
}

// Caps both the default and a larger $top without an error, so a client has to follow the next
// links: with a cap of 10, $top=50 still gives pages of 10.
void FakeGraph::set_max_page_size(std::size_t n) {
  std::lock_guard lk(mu_);
  max_page_size_ = n;
}

// Lets a test hand out next links that point to another host. An empty base goes back to the
// server's own address.
void FakeGraph::set_next_link_base(std::string base) {
  std::lock_guard lk(mu_);
  next_link_base_ = std::move(base);
}

void FakeGraph::set_interceptor(Interceptor fn) {
  std::lock_guard lk(mu_);
  interceptor_ = std::move(fn);
}

std::vector<FakeRequest> FakeGraph::requests() const { return server_.requests(); }

// The method must be equal, while path_part may stand anywhere in the path: "/messages" also finds
// /mailFolders/inbox/messages and /messages/AAMk-1/move.
std::vector<FakeRequest> FakeGraph::requests_matching(const std::string& method, const std::string& path_part) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path.find(path_part) != std::string::npos) out.push_back(r);
  return out;
}

void FakeGraph::clear_requests() { server_.clear_requests(); }

// --------------------------------------------------------------------------------------

std::optional<std::string> FakeGraph::resolve_folder(const std::string& name_or_id) const {
  // Ids are compared as given and well-known names without regard to case, so "Inbox" and "inbox"
  // both give fld-inbox. The caller holds mu_.
  std::string wanted = lower(name_or_id);
  for (const auto& f : folders_) {
    if (f.id == name_or_id) return f.id;
    if (!f.well_known.empty() && f.well_known == wanted) {
      if (f.well_known == "archive" && !archive_well_known_) return std::nullopt;
      return f.id;
    }
  }
  return std::nullopt;
}

// Repeats the request's query with a new $skip, so that filter, selection and page size carry over
// to the next page. "?$top=2&%24skip=2" with skip 4 becomes "?$top=2&%24skip=4".
std::string FakeGraph::next_link(const FakeRequest& req, std::size_t skip) const {
  std::string query;
  auto q = req.target.find('?');
  // Works on the raw target and copies the parts still encoded; joining decoded values could break
  // a filter that contains & or =.
  std::string raw = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= raw.size() && !raw.empty()) {
    auto amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The name is decoded for the comparison because $ may arrive as %24, and a missed old $skip
    // would be sent along with the new one.
    std::string name = percent_decode(part.substr(0, part.find('=')), true);
    if (name != "$skip") query += (query.empty() ? "" : "&") + part;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  query += fmt::format("{}%24skip={}", query.empty() ? "" : "&", skip);
  std::string base = next_link_base_.empty() ? server_.base_url() : next_link_base_;
  return base + req.path + "?" + query;
}

FakeResponse FakeGraph::handle(const FakeRequest& req) {
  Interceptor intercept;
  {
    std::lock_guard lk(mu_);
    // The interceptor is copied under the lock and called without it, so it may use FakeGraph's
    // own locking methods, and a slow one does not hold up other requests.
    intercept = interceptor_;
  }
  // It comes before the token and authorization checks, so it can replace the answer to any
  // request; nullopt lets the normal handling go on.
  if (intercept)
    if (auto answer = intercept(req)) return *answer;
  if (req.path == "/consumers/oauth2/v2.0/token") return handle_token(req);
  const std::string graph_prefix = "/v1.0/me";
  // Passes on what follows /v1.0/me: "/messages/AAMk-1" for one message, or nothing for the
  // profile itself.
  if (req.path.rfind(graph_prefix, 0) == 0) return handle_graph(req, req.path.substr(graph_prefix.size()));
  return FakeResponse{404, "Not Found", "text/plain"};
}

FakeResponse FakeGraph::handle_token(const FakeRequest& req) {
  std::lock_guard lk(mu_);
  // Counted before the checks, so refused refreshes show up in token_requests() too.
  ++token_requests_;
  if (req.method != "POST") return graph_error(405, "MethodNotAllowed", "POST only");
  auto form = parse_form(req.body);
  // Indexing the map gives an empty string for a missing field, which then fails the same check as
  // a wrong value.
  if (form["grant_type"] != "refresh_token")
    return json_answer(400, {{"error", "unsupported_grant_type"}, {"error_description", "AADSTS70003"}});
  // The client is a public one, so sending a client_secret is refused just like a wrong client id.
  if (form["client_id"] != kClientId || form.count("client_secret"))
    return json_answer(400, {{"error", "invalid_client"}, {"error_description", "AADSTS700016: unknown client"}});
  if (form["scope"].find("offline_access") == std::string::npos)
    return json_answer(400, {{"error", "invalid_scope"}, {"error_description", "AADSTS70011"}});
  auto it = refresh_tokens_.find(form["refresh_token"]);
  if (it == refresh_tokens_.end())
    return json_answer(400, {{"error", "invalid_grant"},
                             {"error_description", "AADSTS70000: The provided grant has expired or was revoked."},
                             {"error_codes", {70000}}});
  std::string access = fmt::format("at-{}", ++counter_);
  access_tokens_.insert(access);
  ordered_json answer = {{"token_type", "Bearer"},
                         {"scope", form["scope"]},
                         {"expires_in", expires_in_},
                         {"ext_expires_in", expires_in_},
                         {"access_token", access}};
  // A rotating token is replaced on use: the old one stops working at once and the new one rotates
  // in turn. Otherwise the answer has no refresh_token, and the client must keep the one it has.
  if (it->second) {
    std::string next = fmt::format("rt-rotated-{}", ++counter_);
    refresh_tokens_.erase(it);
    refresh_tokens_[next] = true;
    answer["refresh_token"] = next;
  }
  return json_answer(200, answer);
}

FakeResponse FakeGraph::handle_graph(const FakeRequest& req, const std::string& rest) {
  // Held until the answer is built. list_messages, list_folders, list_contacts, handle_reply_draft
  // and resolve_folder depend on this lock, as does the iterator into messages_ further down.
  std::lock_guard lk(mu_);
  std::string auth = req.header("Authorization");
  // The scheme and its space take 7 characters, so substr(7) is the bare token.
  if (auth.rfind("Bearer ", 0) != 0 || access_tokens_.count(auth.substr(7)) == 0)
    return graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");

  auto segments = [&] {
    std::vector<std::string> out;
    // Starts after the leading slash: "/messages/AAMk-1/move" gives three segments, and an empty
    // rest gives none, which is the profile request.
    std::size_t pos = 1;
    while (pos <= rest.size() && !rest.empty()) {
      auto slash = rest.find('/', pos);
      out.push_back(rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return out;
  }();

  if (segments.empty() && req.method == "GET")
    return json_answer(200, {{"mail", "user@outlook.test"}, {"userPrincipalName", "user@outlook.test"}});

  if (segments.size() == 1 && segments[0] == "contacts" && req.method == "GET") return list_contacts(req);

  if (!segments.empty() && segments[0] == "mailFolders") {
    if (segments.size() == 1 && req.method == "GET") return list_folders(req);
    if (segments.size() == 1 && req.method == "POST") {
      // With exceptions switched off, a malformed body parses to a discarded value, which is not
      // an object and so gets the same 400 as a missing name.
      ordered_json body = ordered_json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("displayName") || !body["displayName"].is_string())
        return graph_error(400, "ErrorInvalidRequest", "displayName is required.");
      std::string name = body["displayName"];
      for (const auto& f : folders_)
        if (lower(f.display_name) == lower(name))
          return graph_error(409, "ErrorFolderExists", "A folder with the specified name already exists.");
      std::string id = fmt::format("fld-{}", ++counter_);
      folders_.push_back({id, name, ""});
      return json_answer(201, {{"id", id},
                               {"displayName", name},
                               {"parentFolderId", "fld-root"},
                               {"childFolderCount", 0},
                               {"unreadItemCount", 0},
                               {"totalItemCount", 0}});
    }
    // The segment may be an id or a well-known name. A client can thus learn the id of the inbox
    // from mailFolders/inbox, since the folder list does not show well-known names.
    auto folder = segments.size() >= 2 ? resolve_folder(segments[1]) : std::nullopt;
    if (!folder) return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    if (segments.size() == 2 && req.method == "GET") {
      // Counted afresh from messages_ at each request, so moves and read marks show at once.
      std::uint32_t unread = 0, total = 0;
      for (const auto& m : messages_)
        if (m.folder == *folder) {
          ++total;
          if (!m.is_read) ++unread;
        }
      return json_answer(
          200, {{"@odata.context", "fake"}, {"id", *folder}, {"unreadItemCount", unread}, {"totalItemCount", total}});
    }
    if (segments.size() == 3 && segments[2] == "messages" && req.method == "GET") return list_messages(req, folder);
    return graph_error(400, "BadRequest", "Unsupported segment.");
  }

  if (!segments.empty() && segments[0] == "messages") {
    if (segments.size() == 1 && req.method == "GET") return list_messages(req, std::nullopt);
    auto it = segments.size() >= 2
                  ? std::find_if(messages_.begin(), messages_.end(), [&](auto& m) { return m.id == segments[1]; })
                  : messages_.end();
    if (it == messages_.end())
      return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    // Asked before the plain routes, because a PATCH means something else on a draft. createReply
    // and DELETE change messages_ and make the iterator invalid, but both return an answer, so the
    // iterator is not used after them.
    if (auto answer = handle_reply_draft(req, segments, it)) return *answer;
    if (segments.size() == 3 && segments[2] == "$value" && req.method == "GET")
      return FakeResponse{200, it->raw, "text/plain"};
    if (segments.size() == 3 && segments[2] == "move" && req.method == "POST") {
      ordered_json body = ordered_json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("destinationId") || !body["destinationId"].is_string())
        return graph_error(400, "ErrorInvalidRequest", "destinationId is required.");
      auto dest = resolve_folder(body["destinationId"].get<std::string>());
      if (!dest) return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
      // The message changes folder in place and no copy is left behind.
      it->folder = *dest;
      // As Graph does: a moved message gets a new id unless the request asks for ids that
      // last (`Prefer: IdType="ImmutableId"`).
      if (req.header("Prefer").find("IdType=\"ImmutableId\"") == std::string::npos)
        it->id = fmt::format("AAMk-{}", ++counter_);
      // The answer carries the id now in force; after a change of id, the old one gets a 404.
      return json_answer(201, message_json(*it, {}));
    }
    if (segments.size() == 2 && req.method == "GET") return json_answer(200, message_json(*it, selected(req)));
    if (segments.size() == 2 && req.method == "PATCH") {
      ordered_json body = ordered_json::parse(req.body, nullptr, false);
      if (!body.is_object()) return graph_error(400, "BadRequest", "Invalid JSON.");
      if (body.contains("isRead")) it->is_read = body["isRead"].get<bool>();
      // The list replaces the old categories and is not merged, so a client must send those it
      // wants to keep. A property missing from the body stays unchanged.
      if (body.contains("categories")) it->categories = body["categories"].get<std::vector<std::string>>();
      return json_answer(200, message_json(*it, {}));
    }
  }
  return graph_error(400, "BadRequest", "Resource not found for the segment.");
}

// Without a folder id this lists the whole mailbox. The hits point into messages_, which is fine
// while mu_ is held and nothing is added.
FakeResponse FakeGraph::list_messages(const FakeRequest& req, const std::optional<std::string>& folder_id) {
  std::vector<const GraphMessage*> hits;
  std::optional<Predicate> pred;
  if (auto f = req.query.find("$filter"); f != req.query.end()) {
    pred = compile_filter(f->second);
    if (!pred) return graph_error(400, "BadRequest", "Invalid filter clause");
  }
  for (const auto& m : messages_) {
    if (folder_id && m.folder != *folder_id) continue;
    if (pred && !(*pred)(m)) continue;
    hits.push_back(&m);
  }
  // The one accepted order is also the one used when $orderby is missing.
  if (auto o = req.query.find("$orderby"); o != req.query.end() && o->second != "receivedDateTime desc")
    return graph_error(400, "BadRequest", "Unsupported $orderby");
  // The sort is stable, so messages with the same time stay in order of arrival and $skip does not
  // repeat or lose one between pages of an unchanged mailbox.
  std::stable_sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->received_ms > b->received_ms; });
  std::size_t top = std::min<std::size_t>(number_param(req, "$top").value_or(default_page_size_), max_page_size_);
  std::size_t skip = number_param(req, "$skip").value_or(0);
  auto sel = selected(req);
  ordered_json value = ordered_json::array();
  for (std::size_t i = skip; i < hits.size() && i < skip + top; ++i) value.push_back(message_json(*hits[i], sel));
  ordered_json body = {{"@odata.context", "fake"}, {"value", value}};
  // Graph answers the size of the whole filtered collection when asked with $count=true.
  if (auto c = req.query.find("$count"); c != req.query.end() && c->second == "true") body["@odata.count"] = hits.size();
  // With 5 hits and pages of 2, skip 2 gives the third and fourth and a link to skip 4; that page
  // gives the fifth and no link, as 6 is not below 5. A full last page gets no link either.
  if (skip + top < hits.size()) body["@odata.nextLink"] = next_link(req, skip + top);
  return json_answer(200, body);
}

// Pages like list_messages, in the order the folders were added, with the id given whatever
// $select says.
FakeResponse FakeGraph::list_folders(const FakeRequest& req) {
  std::size_t top = std::min<std::size_t>(number_param(req, "$top").value_or(default_page_size_), max_page_size_);
  std::size_t skip = number_param(req, "$skip").value_or(0);
  auto sel = selected(req);
  ordered_json value = ordered_json::array();
  for (std::size_t i = skip; i < folders_.size() && i < skip + top; ++i) {
    ordered_json f = {{"id", folders_[i].id}};
    if (sel.empty() || sel.count("displayName")) f["displayName"] = folders_[i].display_name;
    value.push_back(f);
  }
  ordered_json body = {{"@odata.context", "fake"}, {"value", value}};
  if (skip + top < folders_.size()) body["@odata.nextLink"] = next_link(req, skip + top);
  return json_answer(200, body);
}


// Replies: createReply makes a draft in Drafts; the draft can be PATCHed, given
// attachments, sent (it moves to Sent Items, 202 without a body) or deleted (204).
std::optional<FakeResponse> FakeGraph::handle_reply_draft(const FakeRequest& req, const std::vector<std::string>& segments,
                                                          std::vector<GraphMessage>::iterator it) {
  // Replies can be started from any message; the routes after that one apply to drafts alone. A
  // nullopt sends the request back to the plain message routes in handle_graph.
  const bool is_draft = drafts_.count(it->id) > 0;
  if (segments.size() == 3 && segments[2] == "createReply" && req.method == "POST") {
    // A draft is kept twice under one id: as a message in messages_, so listings and lookups see
    // it, and as a GraphDraft in drafts_, which records what was done to it.
    GraphMessage d;
    d.id = fmt::format("draft-{}", ++counter_);
    d.folder = "fld-drafts";
    d.is_read = true;
    d.to = {it->from_address};
    GraphDraft draft;
    draft.reply_to = it->id;
    drafts_[d.id] = draft;
    ordered_json answer = {{"id", d.id}, {"isDraft", true}, {"subject", "RE: original"}};
    // Must come after the last use of it: growing messages_ can move its elements and leave the
    // iterator dangling.
    messages_.push_back(std::move(d));
    return json_answer(201, answer);
  }
  if (!is_draft) return std::nullopt;
  GraphDraft& draft = drafts_[it->id];
  if (segments.size() == 2 && req.method == "PATCH") {
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object()) return graph_error(400, "BadRequest", "Invalid JSON.");
    if (draft.sent) return graph_error(400, "ErrorInvalidRequest", "The item has already been sent.");
    // Kept as the raw body for tests to read through drafts(); the message itself is not changed
    // by it.
    draft.patches.push_back(req.body);
    return json_answer(200, {{"id", it->id}, {"isDraft", true}});
  }
  if (segments.size() == 3 && segments[2] == "attachments" && req.method == "POST") {
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("@odata.type"))
      return graph_error(400, "ErrorInvalidRequest", "Attachment type is required.");
    draft.attachments.push_back(req.body);
    return json_answer(201, {{"id", fmt::format("att-{}", ++counter_)}, {"name", body.value("name", "")}});
  }
  if (segments.size() == 3 && segments[2] == "send" && req.method == "POST") {
    if (draft.sent) return graph_error(400, "ErrorInvalidRequest", "The item has already been sent.");
    draft.sent = true;
    // A sent draft keeps its id and its entry in drafts_, so a test can still look at it, and a
    // second send is refused.
    it->folder = "fld-sent";
    return FakeResponse{202, "", "text/plain"};
  }
  if (segments.size() == 2 && req.method == "DELETE") {
    // drafts_ goes first because it needs the id, which can no longer be read through it once the
    // message is erased.
    drafts_.erase(it->id);
    messages_.erase(it);
    return FakeResponse{204, "", "text/plain"};
  }
  return std::nullopt;
}

std::map<std::string, GraphDraft> FakeGraph::drafts() const {
  std::lock_guard lk(mu_);
  return drafts_;
}

}  // namespace tovrand::test

namespace tovrand::test {

void FakeGraph::add_contact(const std::string& contact_json) {
  std::lock_guard lk(mu_);
  // Stored as text and parsed anew in each listing, so it must be a valid JSON object;
  // list_contacts parses it without switching exceptions off.
  contacts_.push_back(contact_json);
}

FakeResponse FakeGraph::list_contacts(const FakeRequest& req) {
  std::size_t top = std::min<std::size_t>(number_param(req, "$top").value_or(default_page_size_), max_page_size_);
  std::size_t skip = number_param(req, "$skip").value_or(0);
  auto sel = selected(req);
  ordered_json value = ordered_json::array();
  for (std::size_t i = skip; i < contacts_.size() && i < skip + top; ++i) {
    ordered_json stored = ordered_json::parse(contacts_[i]);
    ordered_json c = ordered_json::object();
    // A contact without an id is named after its place in the whole list and not on the page, so
    // ids stay distinct across pages: the first one after skip 2 is contact-3.
    std::string id = stored.contains("id") ? stored["id"].get<std::string>() : fmt::format("contact-{}", i + 1);
    c["@odata.etag"] = fmt::format("W/\"etag-{}\"", id);
    c["id"] = id;
    for (auto& [k, v] : stored.items())
      if (k != "id" && (sel.empty() || sel.count(k))) c[k] = v;
    value.push_back(std::move(c));
  }
  ordered_json body = {{"@odata.context", "fake"}, {"value", value}};
  if (skip + top < contacts_.size()) body["@odata.nextLink"] = next_link(req, skip + top);
  return json_answer(200, body);
}

}  // namespace tovrand::test
