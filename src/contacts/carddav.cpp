/*
 * Downloads an iCloud account's contacts over CardDAV. The path runs from the configured root to
 * the principal, its address book home, the books in it and the cards of each book; each PROPFIND
 * answer yields the URLs for the next step. The requests carry the app password, so each href or
 * redirect target taken from an answer goes through resolve_carddav_href before it is used.
 * Answers are read with a small tag scanner instead of an XML parser, and cards with parse_vcard.
 * The fetch is all or nothing: one failed step or card gives an error, not a partial list.
 */
#include "contacts/carddav.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "mail/mail.hpp"
#include "mail/text.hpp"
#include "util/base64.hpp"
#include "config/settings.hpp"
#include "contacts/sync.hpp"
#include "util/text.hpp"
#include "util/http.hpp"

namespace tovrand::contacts {

namespace t = tovrand::text;

const std::string_view kPropfindPrincipal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-principal/></D:prop></D:propfind>";
const std::string_view kPropfindHomeSet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
    "  <D:prop><C:addressbook-home-set/></D:prop>\n"
    "</D:propfind>";
const std::string_view kPropfindCollections =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";
// The href that is needed comes with each response anyway; the content type is asked for to
// recognise cards whose name does not end in ".vcf".
const std::string_view kPropfindVcards =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontenttype/></D:prop></D:propfind>";

namespace {

// For a PROPFIND this covers its redirects too. A card download has it for the first request, and
// following a redirect starts a fresh one.
constexpr long kRequestDeadlineMs = 30'000;
constexpr int kMaxRedirects = 10;

// Changes A to Z only and keeps the length, so an offset found in the result is valid in the
// input; body_text relies on that.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}


// Owns a curl URL handle for one scope.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Copies the part and frees curl's string. A part the URL does not have gives nullopt, which is
  // how the user, password and port checks tell "absent".
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// ---- Scanner ----------------------------------------------------------------------------

bool is_name_end(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// Offsets into the scanned text: the content of an element lies between the end of its opening tag
// and the start of its closing tag.
struct Tag {
  std::size_t start;  // at "<"
  std::size_t end;    // just past ">"
};

// The next opening (closing = false) or closing tag of the local name at or after `from`.
// A tag's name runs to the first delimiter, and "<" is none, so every "<" of a run such as
// "<a<b<c:href>" shares that run's end and last ":": both are found once per run, and each
// byte of a hostile answer full of "<" is looked at a bounded number of times.
std::optional<Tag> find_tag(std::string_view text, std::size_t from, std::string_view name, bool closing) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t run_end = 0;        // the delimiter ending the current run of name bytes
  std::size_t run_colon = npos;   // the last ":" of that run
  bool have_run = false;
  std::size_t i = from;
  while ((i = text.find('<', i)) != npos) {
    // "</" is sorted out first, so a search for an opening tag cannot stop at a closing one, nor
    // the reverse.
    bool is_close = i + 1 < text.size() && text[i + 1] == '/';
    if (is_close != closing) {
      ++i;
      continue;
    }
    std::size_t n = i + (closing ? 2 : 1);
    // Scans again only once this "<" lies past the run already measured.
    if (!have_run || n > run_end) {
      have_run = true;
      run_colon = npos;
      std::size_t e = n;
      while (e < text.size() && !is_name_end(text[e])) {
        if (text[e] == ':') run_colon = e;
        ++e;
      }
      run_end = e;
    }
    // Drops the namespace prefix, so "<D:href>" and "<href>" both match "href". The last colon
    // counts only if it comes after this "<": in "<a:b<href>" the colon at 2 gives the first "<"
    // the name "b<href", while the second one, with its name starting at 5, ignores it and
    // matches.
    std::size_t local = run_colon != npos && run_colon >= n ? run_colon + 1 : n;
    if (mail::detail::iequals(text.substr(local, run_end - local), name)) {
      // The name may be followed by attributes or "/", so the tag ends at the next ">". A
      // self-closing tag is therefore reported as an opening one. Without a ">" the answer is cut
      // off and nothing matches.
      auto gt = text.find('>', run_end);
      if (gt == npos) return std::nullopt;
      return Tag{i, gt + 1};
    }
    i = i + 1;
  }
  return std::nullopt;
}

// The body as text: decoded by the charset its Content-Type names, UTF-8 when it names
// none (ill-formed bytes then become U+FFFD rather than passing on as broken text).
std::string body_text(const HttpResponse& r) {
  std::string type = r.header("Content-Type");
  std::string charset = "utf-8";
  std::string lower = ascii_lower(type);
  // Only a "charset" followed by "=" counts, with blanks allowed around the sign; any other
  // occurrence moves the search on. From text/vcard; charset = "ISO-8859-1" this takes ISO-8859-1.
  for (std::size_t p = lower.find("charset"); p != std::string::npos; p = lower.find("charset", p + 1)) {
    std::size_t k = p + 7;
    while (k < lower.size() && (lower[k] == ' ' || lower[k] == '\t')) ++k;
    if (k >= lower.size() || lower[k] != '=') continue;
    ++k;
    while (k < lower.size() && (lower[k] == ' ' || lower[k] == '\t')) ++k;
    std::size_t v = k;
    if (v < type.size() && type[v] == '"') {
      // A missing closing quote takes the rest of the header value.
      auto q = type.find('"', v + 1);
      charset = type.substr(v + 1, q == std::string::npos ? std::string::npos : q - v - 1);
    } else {
      std::size_t e = v;
      while (e < type.size() && type[e] != ';' && type[e] != ' ' && type[e] != '\t') ++e;
      charset = type.substr(v, e - v);
    }
    break;
  }
  std::string out;
  out.reserve(r.body.size());
  mail::detail::append_decoded(out, r.body, charset);
  return out;
}

// ---- HTTP with vetted redirects ---------------------------------------------------------

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Sends the request and follows redirects by hand: each target is vetted like an href
// before the request (method, Depth, body and credentials alike) goes there again. One
// deadline covers the whole chain, and the chain is cut after kMaxRedirects hops, so a
// server redirecting to itself cannot draw thousands of credentialed requests before the
// deadline. `first` is an answer already received for `req`.
Result<HttpResponse> send_vetted(HttpClient& client, HttpRequest req, std::chrono::steady_clock::time_point deadline,
                                 std::optional<HttpResponse> first = std::nullopt) {
  for (int hops = 0;; ++hops) {
    // An answer handed in is used on the first pass only. On later passes the empty response with
    // status 0 stands for "not sent yet" and leads to the send below.
    Result<HttpResponse> answer = first ? Result<HttpResponse>(std::move(*first)) : Result<HttpResponse>();
    first.reset();
    if (!answer.has_value() || answer->status == 0) {
      // Each hop gets only what is left: if the first one took 12 of 30 seconds, the second has at
      // most 18.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::unexpected(std::string("operation timed out"));
      req.total_timeout_ms = static_cast<long>(left);
      answer = client.send(req);
    }
    if (!answer) return answer;
    std::string location = answer->header("Location");
    // A redirect status without a Location cannot be followed and goes back as the final answer;
    // callers then handle it by its status.
    if (!is_redirect(answer->status) || location.empty()) return answer;
    // Ten redirects are followed; when the eleventh answer is a redirect as well, the chain ends.
    if (hops >= kMaxRedirects) return failf("redirect refused: stopped after {} redirects", kMaxRedirects);
    // Resolved against the address of the current hop, so a relative Location stays on the host
    // that sent it.
    auto next = resolve_carddav_href(req.url, location);
    if (!next) return failf("redirect refused: {}", next.error());
    req.url = std::move(*next);
  }
}

std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
}

// Not a coroutine: the closure must not live in a coroutine frame (see run_blocking).
Task<Result<HttpResponse>> send_vetted_async(HttpClient& client, HttpRequest req) {
  // Taken before the work is handed over, so time spent waiting to run counts against the
  // deadline. The client is captured by reference and has to outlive the task.
  auto deadline = deadline_from_now();
  return run_blocking([&client, req = std::move(req), deadline] { return send_vetted(client, req, deadline); });
}

// One book's downloads: what the batch's completion callback counts and collects.
struct BookDownloads {
  AppHandle app;
  std::string email;
  std::vector<HttpRequest> reqs;
  // The result list of the whole fetch, shared by all books, whereas the counters below belong to
  // one book.
  std::vector<FetchedContact>* out = nullptr;
  std::size_t total = 0, fetched = 0, failed = 0;
  bool aborted = false;
  // Redirected downloads are followed on a client of their own: the batch's client is
  // busy running the batch while its completion callback runs.
  HttpClient follow;

  // Takes one answer; index is its position in reqs. Returning false ends the batch.
  bool done(std::size_t index, const Result<HttpResponse>& answer) {
    ++fetched;
    Result<HttpResponse> final_answer = answer;
    // The batch does not vet redirect targets, so its redirect answer is passed on to send_vetted,
    // which sends the same request to the checked address.
    if (answer && is_redirect(answer->status))
      final_answer = send_vetted(follow, reqs[index], deadline_from_now(), *answer);
    if (final_answer && final_answer->ok()) {
      // A card without a usable address is skipped and is not a failure, so the list can grow more
      // slowly than fetched.
      if (auto c = parse_vcard(body_text(*final_answer))) out->push_back(std::move(*c));
    } else {
      ++failed;
    }
    // Reports after every tenth card and after the last: with 23 cards, at 10, 20 and 23. An
    // abandoned sync is noticed at these points only.
    if (fetched % 10 == 0 || fetched == total) {
      emit_contacts_sync_progress(app, email, "icloud", fetched, total, out->size());
      if (is_contacts_sync_abandoned(app, email)) {
        aborted = true;
        return false;  // the downloads still in flight are dropped
      }
    }
    return true;
  }
};

// Not a coroutine, for the same reason as send_vetted_async.
Task<std::vector<Result<HttpResponse>>> download_book(HttpClient& client, std::shared_ptr<BookDownloads> book) {
  // The callback holds its own shared_ptr, so the counters live as long as it can be called.
  return client.send_many_async(book->reqs, kVcardDownloadsInFlight,
                                [book](std::size_t i, const Result<HttpResponse>& a) { return book->done(i, a); });
}

struct Credentials {
  std::string authorization;  // "Basic …"
};

Task<Result<std::string>> carddav_propfind(HttpClient& client, std::string url, std::string_view depth,
                                           std::string_view body, const Credentials& cred) {
  HttpRequest req;
  req.method = "PROPFIND";
  // Copied, not moved, because the error texts after the wait still name the URL.
  req.url = url;
  req.headers = {{"Authorization", cred.authorization},
                 {"Depth", std::string(depth)},
                 {"Content-Type", "application/xml; charset=utf-8"}};
  req.body = std::string(body);
  auto answer = co_await send_vetted_async(client, std::move(req));
  if (!answer) co_return failf("PROPFIND {}: {}", url, answer.error());
  // A fixed text, tested before the general failure so that a rejected password can be told apart
  // from other errors.
  if (answer->status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
  std::string text = body_text(*answer);
  if (!answer->ok()) co_return failf("PROPFIND {} {}: {}", url, answer->status_line(), text);
  co_return text;
}

Result<std::string> href_inside(std::string_view answer, std::string_view element, std::string_view missing) {
  auto outer = xml_element_text(answer, element);
  auto href = outer ? xml_element_text(*outer, "href") : std::nullopt;
  if (!href) return std::unexpected(std::string(missing));
  return resolve_carddav_href(carddav_root_url(), *href);
}

}  // namespace

// The closing "/" matters for relative hrefs: "x" resolved against ".../dav" replaces "dav",
// against ".../dav/" it goes below it.
std::string carddav_root_url() {
  std::string root = settings().carddav_base;
  if (!root.ends_with('/')) root += '/';
  return root;
}

// Joins href to base and returns the absolute URL only if it is https, carries no user info, lies
// on the trusted domain and uses the default port. An empty href checks and normalises the base
// itself.
Result<std::string> resolve_carddav_href(std::string_view base, std::string_view href) {
  CurlUrl u;
  // Lets curl parse schemes it does not support, so that the scheme test below is what refuses
  // them and names them.
  const unsigned set_flags = CURLU_NON_SUPPORT_SCHEME;
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), set_flags); rc != CURLUE_OK)
    return failf("CardDAV: invalid base url {}: {}", base, curl_url_strerror(rc));
  if (!href.empty()) {
    // Setting a URL on a handle that already holds one resolves it as a reference. The tests below
    // see the joined result, so absolute and relative hrefs are held to the same rules.
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, std::string(href).c_str(), set_flags); rc != CURLUE_OK)
      return failf("CardDAV: invalid href {}: {}", href, curl_url_strerror(rc));
  }
  std::string scheme = u.get(CURLUPART_SCHEME).value_or("");
  if (scheme != "https") return failf("CardDAV: refusing non-https href ({})", scheme);
  if (u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD))
    return std::unexpected(std::string("CardDAV: refusing href with embedded userinfo"));
  std::string host = ascii_lower(u.get(CURLUPART_HOST).value_or(""));
  const std::string domain = ascii_lower(settings().carddav_trusted_domain);
  // The dot keeps look-alikes out: "p01.icloud.com" ends with ".icloud.com", "myicloud.com" does
  // not. An empty trusted domain refuses every host.
  if (domain.empty() || !(host == domain || host.ends_with("." + domain)))
    return failf("CardDAV: refusing href with untrusted host {}", host);
  // With this flag curl reports no port for an explicit ":443", so that passes, while ":8443" is
  // refused.
  if (auto port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    return failf("CardDAV: refusing href with non-default port {}", *port);
  curl_url_set(u.h, CURLUPART_HOST, host.c_str(), 0);  // host names compare in lower case
  // Written without a default port and with a lower-case host, so these spellings of one address
  // compare equal in find_vcard_hrefs.
  auto out = u.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!out) return failf("CardDAV: invalid href {}: {}", href, "cannot be written back");
  return *out;
}

// Returns what lies between the first opening tag of that name and the next closing one, trimmed.
// Inner markup is kept, which lets callers search the result again. A self-closing element with no
// closing tag after it gives nullopt.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view local_name) {
  auto open = find_tag(text, 0, local_name, false);
  if (!open) return std::nullopt;
  auto close = find_tag(text, open->end, local_name, true);
  if (!close) return std::nullopt;
  return std::string(t::trim(text.substr(open->end, close->start - open->end)));
}

std::vector<std::string> split_multistatus_responses(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (auto open = find_tag(text, from, "response", false)) {
    auto close = find_tag(text, open->end, "response", true);
    // A response that is not closed ends the split; the complete ones before it are kept.
    if (!close) break;
    out.emplace_back(text.substr(open->end, close->start - open->end));
    from = close->end;
  }
  return out;
}

// Keeps the responses whose resourcetype contains an addressbook element; a plain collection, or a
// response without a type or href, is skipped. One href that is refused fails the whole search.
Result<std::vector<std::string>> find_addressbook_collections(std::string_view multistatus) {
  std::vector<std::string> out;
  for (auto& r : split_multistatus_responses(multistatus)) {
    auto type = xml_element_text(r, "resourcetype");
    if (!type || !find_tag(*type, 0, "addressbook", false)) continue;
    auto href = xml_element_text(r, "href");
    if (!href) continue;
    auto url = resolve_carddav_href(carddav_root_url(), *href);
    if (!url) return std::unexpected(url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

Result<std::vector<std::string>> find_vcard_hrefs(std::string_view multistatus, std::string_view collection_url) {
  std::vector<std::string> out;
  // The empty href gives the collection's address in the same normalised form as the card URLs it
  // is compared with.
  auto collection = resolve_carddav_href(collection_url, "");
  for (auto& r : split_multistatus_responses(multistatus)) {
    auto href = xml_element_text(r, "href");
    if (!href) continue;
    // Either sign is enough: "/card/1.vcf" without a content type, or "/card/1" listed as
    // "text/vcard; charset=utf-8".
    bool vcard = t::lower(*href).ends_with(".vcf") ||
                 t::lower(xml_element_text(r, "getcontenttype").value_or("")).find("vcard") != std::string::npos;
    if (!vcard) continue;
    auto url = resolve_carddav_href(collection_url, *href);
    if (!url) return std::unexpected(url.error());
    // A server may list the collection itself as "text/vcard" (its GET answers every card
    // at once); that is the book, not one of its cards.
    if (collection && *url == *collection) continue;
    out.push_back(std::move(*url));
  }
  return out;
}

// Reads the name and the e-mail addresses of a card in two passes: first the folded lines are
// joined, then each line is split at its first colon. Returns nullopt when no valid address is
// found.
std::optional<FetchedContact> parse_vcard(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto ws = [&](std::size_t k) { return k < text.size() && (text[k] == ' ' || text[k] == '\t'); };
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      if (ws(i + 2)) i += 2;
      else {
        unfolded.push_back('\n');
        ++i;
      }
      continue;
    }
    if (c == '\n' && ws(i + 1)) {
      ++i;
      continue;
    }
    unfolded.push_back(c);
  }
  FetchedContact f;
  std::string_view rest = unfolded;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string prop = t::lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      auto dot = prop.find('.');
      // Removes a group prefix: "item1.email;type=internet" becomes "email;type=internet". A dot
      // after the first ";" belongs to a parameter and is left alone.
      if (dot != std::string::npos && prop.substr(0, dot).find(';') == std::string::npos) prop.erase(0, dot + 1);
      auto is = [&](std::string_view name) {
        // The name has to end there or be followed by parameters, so "n" matches "n;charset=utf-8"
        // but not "note" or "nickname".
        return prop == name || (prop.size() > name.size() && prop.starts_with(name) && prop[name.size()] == ';');
      };
      if (is("fn")) {
        // FN and N fill the same field, and whichever gives a non-empty name first is kept.
        if (f.name.empty()) f.name = std::string(t::trim(value));
      } else if (is("n")) {
        if (f.name.empty()) {
          auto semi = value.find(';');
          // N lists the family name first: "Smith;Ann;;;" becomes "Ann Smith". If one of the two
          // is empty, the other stands alone.
          std::string family(t::trim(value.substr(0, semi)));
          std::string given;
          if (semi != std::string_view::npos) {
            std::string_view after = value.substr(semi + 1);
            given = std::string(t::trim(after.substr(0, after.find(';'))));
          }
          if (!given.empty() && !family.empty()) f.name = given + " " + family;
          else f.name = !given.empty() ? given : family;
        }
      } else if (is("email")) {
        std::string e = t::lower(t::trim(value));
        // A contact is matched against senders' addresses: a value that is no address ("@@",
        // words around brackets) could never match and only lists junk.
        if (mail::is_single_address(e)) f.emails.push_back(std::move(e));
      }
    }
    if (nl == std::string_view::npos) break;
  }
  if (f.emails.empty()) return std::nullopt;
  return f;
}

// Each step needs the URL found by the one before, so the order is fixed. The arguments are taken
// by value and stay in the coroutine's frame across the waits.
Task<Result<std::vector<FetchedContact>>> fetch_icloud_contacts(AppHandle app, Account account) {
  HttpClient client;
  const Credentials cred{"Basic " + base64::encode(account.email + ":" + account.password, base64::Alphabet::Standard, base64::Padding::Required)};
  const std::string root = carddav_root_url();

  auto principal_answer = co_await carddav_propfind(client, root, "0", kPropfindPrincipal, cred);
  if (!principal_answer) co_return std::unexpected(principal_answer.error());
  auto principal = href_inside(*principal_answer, "current-user-principal", "CardDAV: principal URL not found");
  if (!principal) co_return std::unexpected(principal.error());

  auto home_answer = co_await carddav_propfind(client, *principal, "0", kPropfindHomeSet, cred);
  if (!home_answer) co_return std::unexpected(home_answer.error());
  auto home = href_inside(*home_answer, "addressbook-home-set", "CardDAV: addressbook-home-set not found");
  if (!home) co_return std::unexpected(home.error());

  // Depth 1 lists the home's direct children, where the books are; the two steps before ask about
  // a single resource with depth 0.
  auto books_answer = co_await carddav_propfind(client, *home, "1", kPropfindCollections, cred);
  if (!books_answer) co_return std::unexpected(books_answer.error());
  auto books = find_addressbook_collections(*books_answer);
  if (!books) co_return std::unexpected(books.error());
  // Returned as an error because an empty list would look like a successful fetch of an account
  // without contacts.
  if (books->empty()) co_return std::unexpected(std::string("CardDAV: no address book collections found"));

  std::vector<FetchedContact> out;
  for (auto& book : *books) {
    auto listing = co_await carddav_propfind(client, book, "1", kPropfindVcards, cred);
    if (!listing) co_return std::unexpected(listing.error());
    auto hrefs = find_vcard_hrefs(*listing, book);
    if (!hrefs) co_return std::unexpected(hrefs.error());
    // A new object for each book, so fetched, failed and total start again while the contacts
    // gather in one list.
    auto dl = std::make_shared<BookDownloads>();
    dl->app = app;
    dl->email = account.email;
    // Points at a local of this coroutine, which stays in place while the batch is awaited below.
    dl->out = &out;
    dl->total = hrefs->size();
    for (auto& url : *hrefs) {
      HttpRequest r;
      r.url = url;
      r.headers = {{"Authorization", cred.authorization}, {"Accept", "text/vcard,text/x-vcard,*/*"}};
      r.total_timeout_ms = kRequestDeadlineMs;
      dl->reqs.push_back(std::move(r));
    }
    (void)co_await download_book(client, dl);
    const std::size_t failed = dl->failed, total = dl->total;
    const bool aborted = dl->aborted;
    // Tested before the failures, so an abandoned sync reports ABORTED even when some cards had
    // failed.
    if (aborted) co_return std::unexpected(std::string("ABORTED"));
    // A card that could not be downloaded would otherwise vanish from the store with its
    // state at this merge: the fetch fails instead and the store keeps what it knew.
    if (failed > 0) co_return failf("CardDAV: {} of {} vCards failed", failed, total);
  }
  co_return out;
}

}  // namespace tovrand::contacts
