// The Google People and Microsoft Graph sources: one token refresh per fetch (the mail
// providers' access-token caches are left alone), then the pages one after the other.
#include <fmt/format.h>

#include "config/settings.hpp"
#include "contacts/sync.hpp"
#include "gmail/gmail.hpp"
#include "mail/mail.hpp"
#include "util/text.hpp"
#include "outlook/limits.hpp"
#include "outlook/outlook.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::contacts {

namespace {

namespace t = tovrand::text;

// Thirty seconds, set on each page request by bearer_get. It bounds one request and not the whole
// fetch, so an address book of many pages may take longer in all.
constexpr long kFetchTimeoutMs = 30'000;

bool blank(std::string_view s) { return t::trim(s).empty(); }

// Strict member checks of a page: unknown members are ignored, a known one of the wrong
// type (null for a list included) makes the whole page unreadable. Null for a text, a
// flag or a number counts as absent.
Status check_text(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null() || it->is_string()) return {};
  return failf("invalid type for `{}`: {}, expected a string", key, json_kind(*it));
}
Status check_bool(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null() || it->is_boolean()) return {};
  return failf("invalid type for `{}`: {}, expected a boolean", key, json_kind(*it));
}
// The list's elements (empty when missing), each checked to be an object by `check`.
Result<std::vector<Json>> object_list(const Json& obj, std::string_view key,
                                      const std::function<Status(const Json&)>& check) {
  // The elements are copied out in their order. The first bad one fails the whole list, so a
  // caller gets either every element or an error. Only a missing key gives the empty list; null is
  // present but no array and is refused.
  std::vector<Json> out;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return out;
  if (!it->is_array()) return failf("invalid type for `{}`: {}, expected a sequence", key, json_kind(*it));
  for (auto& e : *it) {
    if (!e.is_object()) return failf("invalid type in `{}`: {}, expected a map", key, json_kind(e));
    if (auto st = check(e); !st) return std::unexpected(st.error());
    out.push_back(e);
  }
  return out;
}
// Stops at the first key that fails, so the error names that key alone.
Status texts(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto st = check_text(obj, k); !st) return st;
  return {};
}

// The lists built here are thrown away; only their checks matter. The person itself goes on
// unchanged, and person_to_fetched_contact reads it again with text_of and list_of.
Status check_person(const Json& p) {
  if (auto st = check_text(p, "resourceName"); !st) return st;
  auto names = object_list(p, "names", [](const Json& n) { return texts(n, {"displayName", "givenName", "familyName"}); });
  if (!names) return std::unexpected(names.error());
  auto emails = object_list(p, "emailAddresses", [](const Json& e) { return texts(e, {"value"}); });
  if (!emails) return std::unexpected(emails.error());
  auto photos = object_list(p, "photos", [](const Json& ph) -> Status {
    if (auto st = check_text(ph, "url"); !st) return st;
    return check_bool(ph, "default");
  });
  if (!photos) return std::unexpected(photos.error());
  return {};
}

Status check_graph_contact(const Json& c) {
  if (auto st = texts(c, {"displayName", "givenName", "surname"}); !st) return st;
  auto emails = object_list(c, "emailAddresses", [](const Json& e) { return texts(e, {"address"}); });
  if (!emails) return std::unexpected(emails.error());
  return {};
}

// Never fails: missing, null and wrongly typed all read as nothing. After check_text has passed
// for the same key, nothing can only mean missing or null.
std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Returns a reference into obj, so obj must outlive the loop that walks the list. The static empty
// array gives the other case something to refer to that does not die on return.
const Json& list_of(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  auto it = obj.find(std::string(key));
  return it == obj.end() || !it->is_array() ? empty : *it;
}

// Puts the token on whatever URL it is given. A caller holding a URL taken from an answer must
// check its origin first, as fetch_outlook_contacts does.
HttpRequest bearer_get(std::string url, const std::string& access_token) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
  req.total_timeout_ms = kFetchTimeoutMs;
  return req;
}

// The granted scopes, split at Unicode white space; true when the contacts scope is among
// them or when the answer listed no scopes.
bool contacts_scope_in(const std::optional<std::string>& scope) {
  if (!scope) return true;
  const std::string wanted = std::string(google_contacts_scope());
  std::string_view rest = *scope;
  while (true) {
    rest = t::trim_start(rest);
    if (rest.empty()) return false;
    // Moves by whole characters, so white space is looked for only where a character starts and
    // not in the middle of a multi-byte one. For "openid email", i stops at 6.
    std::size_t i = 0, len = 0;
    while (i < rest.size() && !t::ws_at(rest, i, len)) i += t::utf8_len(static_cast<unsigned char>(rest[i]));
    // Compares the whole word, so a longer scope that merely begins with the wanted one does not
    // count.
    if (rest.substr(0, i) == wanted) return true;
    // A multi-byte character cut off at the end can carry i past the text. substr copes with that,
    // but remove_prefix beyond the size is undefined, hence the min.
    rest.remove_prefix(std::min(i, rest.size()));
  }
}

}  // namespace

std::string_view google_contacts_scope() { return "https://www.googleapis.com/auth/contacts.readonly"; }

Result<PeoplePage> read_people_page(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return failf("invalid type: {}, expected a map", json_kind(*doc));
  PeoplePage page;
  auto people = object_list(*doc, "connections", check_person);
  if (!people) return std::unexpected(people.error());
  page.connections = std::move(*people);
  if (auto it = doc->find("totalPeople"); it != doc->end() && !it->is_null()) {
    // The upper limit makes the cast to 32 bits below lossless. A float is refused even when its
    // value is whole, so 12 is accepted and 12.0 fails the page.
    auto n = json_unsigned_in(*it, 0xFFFFFFFFu);
    if (!n || it->is_number_float()) return failf("invalid type for `totalPeople`: {}, expected u32", json_kind(*it));
    page.total_people = static_cast<std::uint32_t>(*n);
  }
  // Checked before text_of reads it, because text_of would turn a wrongly typed token into no
  // token and the fetch would end early as if this were the last page.
  if (auto st = check_text(*doc, "nextPageToken"); !st) return std::unexpected(st.error());
  page.next_page_token = text_of(*doc, "nextPageToken");
  return page;
}

Result<GraphPage> read_graph_page(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return failf("invalid type: {}, expected a map", json_kind(*doc));
  GraphPage page;
  auto value = object_list(*doc, "value", check_graph_contact);
  if (!value) return std::unexpected(value.error());
  page.value = std::move(*value);
  if (auto st = check_text(*doc, "@odata.nextLink"); !st) return std::unexpected(st.error());
  page.next_link = text_of(*doc, "@odata.nextLink");
  return page;
}

// A person without any usable address gives nothing, and the caller leaves them out. Name and
// photo are optional and stay unset when no entry supplies them.
std::optional<FetchedContact> person_to_fetched_contact(const Json& person) {
  FetchedContact f;
  // The address is tested trimmed but kept as it arrived, and repeated addresses are kept too.
  for (auto& e : list_of(person, "emailAddresses")) {
    auto v = text_of(e, "value");
    if (v && mail::is_single_address(t::trim(*v))) f.emails.push_back(std::move(*v));
  }
  if (f.emails.empty()) return std::nullopt;
  // The first entry that yields a name wins, its display name before its given and family names.
  // With a blank displayName alone in entry one, and givenName "Ann" and familyName "Lee" in entry
  // two, the result is "Ann Lee".
  for (auto& n : list_of(person, "names")) {
    auto display = text_of(n, "displayName");
    if (display && !blank(*display)) {
      f.name = std::move(*display);
      break;
    }
    auto given = text_of(n, "givenName"), family = text_of(n, "familyName");
    std::string candidate = given && family ? fmt::format("{} {}", *given, *family) : given ? *given : family ? *family : "";
    if (!blank(candidate)) {
      f.name = std::move(candidate);
      break;
    }
  }
  // Entries flagged as default are passed over. The first other entry ends the search even when it
  // has no url, which leaves the photo unset.
  for (auto& p : list_of(person, "photos")) {
    auto it = p.find("default");
    if (it != p.end() && it->is_boolean() && it->get<bool>()) continue;
    f.photo = text_of(p, "url");
    break;
  }
  return f;
}

std::optional<FetchedContact> graph_contact_to_fetched_contact(const Json& contact) {
  FetchedContact f;
  for (auto& e : list_of(contact, "emailAddresses")) {
    auto v = text_of(e, "address");
    if (v && mail::is_single_address(t::trim(*v))) f.emails.push_back(std::move(*v));
  }
  if (f.emails.empty()) return std::nullopt;
  auto display = text_of(contact, "displayName"), given = text_of(contact, "givenName"),
       surname = text_of(contact, "surname");
  // Blank counts as missing here, so givenName "Ann" with surname " " gives "Ann" without a
  // trailing space.
  bool g = given && !blank(*given), s = surname && !blank(*surname);
  if (display && !blank(*display)) f.name = *display;
  else if (g && s) f.name = fmt::format("{} {}", *given, *surname);
  else if (g) f.name = *given;
  else if (s) f.name = *surname;
  return f;
}

// app and account are taken by value so that they live in the coroutine's frame across every
// co_await. Any error drops the pages already read; a partial list is never returned.
Task<Result<GmailFetch>> fetch_gmail_contacts(AppHandle app, Account account) {
  auto token = co_await gmail::refresh_access_token(account.password);
  if (!token) co_return std::unexpected(token.error());
  // Handed over before the first page is requested, so a later failure or abort cannot lose the
  // new refresh token.
  if (token->refresh_token) gmail::replace_refresh_token(app, account.id, account.password, *token->refresh_token);
  GmailFetch out;
  // Only recorded in the result. The page requests go ahead either way, and a refusal by the
  // server shows up as a 403 below.
  out.scope_granted = contacts_scope_in(token->scope);
  HttpClient client;
  std::optional<std::string> page_token;
  std::uint64_t fetched = 0;
  std::optional<std::uint64_t> total;
  const std::string base = settings().google_people_api_base + "/people/me/connections?" +
                           form_body({{"personFields", "names,emailAddresses,photos"}, {"pageSize", "1000"}});
  for (;;) {
    // Starts again from base on each round, so page tokens do not pile up in the URL.
    std::string url = base;
    if (page_token) url += "&" + form_body({{"pageToken", *page_token}});
    auto answer = co_await client.send_async(bearer_get(std::move(url), token->access_token));
    if (!answer) co_return failf("People API: {}", answer.error());
    const long status = answer->status;
    const std::string& body = answer->body;
    // Handled before the general status check because the body tells the reasons apart. The known
    // ones become bare codes, without the "People API" prefix of the other messages; an unknown
    // one keeps its body in the message.
    if (status == 403) {
      if (body.find("SERVICE_DISABLED") != std::string::npos) co_return std::unexpected(std::string("PEOPLE_API_DISABLED"));
      if (body.find("ACCESS_TOKEN_SCOPE_INSUFFICIENT") != std::string::npos ||
          body.find("insufficientPermissions") != std::string::npos)
        co_return std::unexpected(std::string("INSUFFICIENT_SCOPE"));
      co_return failf("People API 403: {}", body);
    }
    if (status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
    if (!answer->ok()) co_return failf("People API {}: {}", answer->status_line(), body);
    auto page = read_people_page(body);
    if (!page) co_return failf("Parse connections: {}", page.error());
    // The first total stated is kept, so the progress target does not move between pages.
    if (!total && page->total_people) total = *page->total_people;
    for (auto& person : page->connections) {
      // Counts every person, usable or not, to stay comparable with total. A page of 1000 people
      // of whom 400 have an address reports 1000 fetched and 400 contacts.
      ++fetched;
      if (auto f = person_to_fetched_contact(person)) out.contacts.push_back(std::move(*f));
    }
    emit_contacts_sync_progress(app, account.email, "gmail", fetched, total, out.contacts.size());
    // Looked at once per page, after its request has finished, so a request under way is not
    // interrupted. It also applies to the last page, whose contacts are then dropped with the
    // rest.
    if (is_contacts_sync_abandoned(app, account.email)) co_return std::unexpected(std::string("ABORTED"));
    if (!page->next_page_token || page->next_page_token->empty()) break;
    page_token = std::move(page->next_page_token);
  }
  co_return out;
}

Task<Result<std::vector<FetchedContact>>> fetch_outlook_contacts(AppHandle app, Account account) {
  auto token = co_await outlook::refresh_access_token(account.password);
  if (!token) co_return std::unexpected(token.error());
  // Stored only when it differs from the token the account already holds.
  if (token->refresh_token && *token->refresh_token != account.password)
    outlook::store_rotated_refresh_token(app, account.id, account.password, *token->refresh_token);
  // Its requests are the mailbox's like any other: they pass the account's one gate.
  outlook::limits::note_account_token(account.id, token->access_token);
  HttpClient client;
  const std::string origin = settings().graph_api_base;
  std::vector<FetchedContact> out;
  // Asks for just the fields that check_graph_contact and the conversion read. Later pages use the
  // link from the answer as it stands, without adding these parameters again.
  std::optional<std::string> next = fmt::format("{}/me/contacts?$select={}&$top={}", origin,
                                                percent_encode("displayName,givenName,surname,emailAddresses"), 100);
  while (next) {
    // The bearer token goes only to the Graph origin: a paging link elsewhere, or one that
    // is no URL at all, ends the fetch.
    if (!parse_url_origin(*next) || !same_origin(*next, origin))
      co_return failf("Graph contacts: next page link is not on the Graph origin: \"{}\"", *next);
    auto answer = co_await client.send_async(bearer_get(*next, token->access_token));
    if (!answer) co_return failf("Graph contacts: {}", answer.error());
    const long status = answer->status;
    // Unlike the Google fetch, every 403 gets this code without a look at the body.
    if (status == 403) co_return std::unexpected(std::string("INSUFFICIENT_SCOPE"));
    if (status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
    if (!answer->ok()) co_return failf("Graph contacts {}: {}", answer->status_line(), answer->body);
    auto page = read_graph_page(answer->body);
    if (!page) co_return failf("Parse Graph contacts: {}", page.error());
    for (auto& c : page->value)
      if (auto f = graph_contact_to_fetched_contact(c)) out.push_back(std::move(*f));
    // No total is read from a Graph page, so none is reported. Both counts are of contacts kept:
    // 60 usable out of a first page of 100 reports 60 and 60.
    emit_contacts_sync_progress(app, account.email, "outlook", out.size(), std::nullopt, out.size());
    if (is_contacts_sync_abandoned(app, account.email)) co_return std::unexpected(std::string("ABORTED"));
    // A missing or null link leaves next empty, which ends the loop.
    next = std::move(page->next_link);
  }
  co_return out;
}

}  // namespace tovrand::contacts
