// The CardDAV source against a TLS server on loopback that stands in for the iCloud hosts
// (the test CA and connect-to entries; the names and certificates are still checked), and
// its readers of multistatus answers and vCards.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "contacts/carddav.hpp"
#include "contacts/sync.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/fake_http_server.hpp"
#include "support/growth.hpp"
#include "support/radicale.hpp"
#include "support/headless_app.hpp"
#include "util/runtime.hpp"

namespace tovrand::test {
namespace {

using namespace tovrand::contacts;


// Runs a coroutine on the application's runtime and blocks the calling test thread until it ends.
// After 60 seconds it throws, so a stuck task fails its test and does not hang the whole run. An
// exception thrown inside the task comes out of get().
template <class T>
T run(Task<T> task) {
  auto fut = asio::co_spawn(runtime(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("task hung");
  return fut.get();
}

// Wraps ready-made response bodies in a multistatus document. The prefix includes its colon and is
// applied to the multistatus and response tags only; the bodies bring their own. "d:" loses the
// colon for the declaration and gives xmlns:d, while an empty prefix declares an unused x, since
// "xmlns:" without a name would not be valid.
std::string multistatus(const std::vector<std::string>& responses, std::string_view prefix = "d:") {
  std::string out = fmt::format("<?xml version=\"1.0\"?>\n<{0}multistatus xmlns:{1}=\"DAV:\">", prefix,
                                prefix.empty() ? "x" : prefix.substr(0, prefix.size() - 1));
  for (auto& r : responses) out += fmt::format("<{0}response>{1}</{0}response>", prefix, r);
  return out + fmt::format("</{}multistatus>", prefix);
}

// The number goes into both the name and the address, so cards with different numbers never merge
// into one contact.
std::string vcard(int i) {
  return fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person {0}\r\nEMAIL;TYPE=INTERNET:p{0}@x.co\r\nEND:VCARD\r\n", i);
}

// A CardDAV server: a principal, a home set on another host of the domain, and books of
// numbered cards. Answers and counters are guarded: the server runs a thread per connection,
// and a download the client abandoned may still be answered after the test: the state is
// shared with the server's route so that it outlives such a late answer.
struct CardDavState {
  std::vector<int> books = {25};  // cards per book
  std::string password = "app-pass";
  std::function<std::optional<FakeResponse>(const FakeRequest&)> before;  // a scripted answer first
  std::mutex mu;
  std::vector<FakeRequest> seen;
  // The second counter keeps the highest value the first one reached, which is how a test learns
  // how many downloads overlapped.
  int gets_in_flight = 0, max_gets_in_flight = 0;

  // Answers in a fixed order: record the request, try the test's script, check the credentials,
  // then match the routes, with 404 for the rest. Requests that are later refused are therefore
  // recorded too, and a scripted answer needs no valid password.
  FakeResponse answer(const FakeRequest& r) {
    std::function<std::optional<FakeResponse>(const FakeRequest&)> scripted;
    {
      std::lock_guard lk(mu);
      seen.push_back(r);
      // The script is copied under the lock and called after its release, so a slow script does
      // not hold up other connections and the function stays alive even if the test replaces it
      // meanwhile.
      scripted = before;
    }
    // A script that returns no value passes the request on to the normal routes, so a test scripts
    // only the requests it cares about.
    if (scripted)
      if (auto a = scripted(r)) return *a;
    if (r.header("Authorization") != "Basic " + basic("me@icloud.com:" + password))
      return FakeResponse{401, "Unauthorized", "text/plain"};
    auto xml = [](std::string body) { return FakeResponse{207, std::move(body), "application/xml; charset=utf-8"}; };
    if (r.method == "PROPFIND" && r.path == "/")
      return xml(multistatus({"<d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>/123/principal/"
                              "</d:href></d:current-user-principal></d:prop></d:propstat>"}));
    // This answer differs in form from the one before: no namespace prefix, an upper-case HREF,
    // and an absolute URL with a capital in the host. The client has to cope with all three to
    // find the home set.
    if (r.method == "PROPFIND" && r.path == "/123/principal/")
      return xml(multistatus({"<href>/123/principal/</href><propstat><prop><C:addressbook-home-set xmlns:C=\"urn\">"
                              "<HREF>https://P01-Contacts.carddav.test/123/carddav/</HREF></C:addressbook-home-set>"
                              "</prop></propstat>"},
                             ""));
    if (r.method == "PROPFIND" && r.path == "/123/carddav/") {
      // The home set lists itself first, as a plain collection. It has no address book type, so
      // the client must not take it for a book.
      std::vector<std::string> rs = {"<D:href>/123/carddav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
                                     "</D:resourcetype></D:prop></D:propstat>"};
      for (std::size_t b = 0; b < books.size(); ++b)
        rs.push_back(fmt::format("<D:href>/123/carddav/book{}/</D:href><D:propstat><D:prop><D:resourcetype>"
                                 "<D:collection/><CR:AddressBook xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"/>"
                                 "</D:resourcetype></D:prop></D:propstat>",
                                 b));
      return xml(multistatus(rs, "D:"));
    }
    for (std::size_t b = 0; b < books.size(); ++b) {
      std::string book = fmt::format("/123/carddav/book{}/", b);
      if (r.method == "PROPFIND" && r.path == book) {
        // The book lists itself as "text/vcard" too, as Radicale does.
        std::vector<std::string> rs = {fmt::format("<d:href>{}</d:href><d:propstat><d:prop><d:getcontenttype>text/vcard"
                                                   "</d:getcontenttype></d:prop></d:propstat>",
                                                   book)};
        // Cards alternate between the two ways of being recognised. Even ones have no suffix but
        // name a vCard content type, in mixed case and with a charset; odd ones have only the .VCF
        // ending. A client that knew just one way would find 13 or 12 of 25 cards.
        for (int i = 0; i < books[b]; ++i)
          rs.push_back(i % 2 ? fmt::format("<d:href>{}c{}-{}.VCF</d:href>", book, b, i)
                             : fmt::format("<d:href>{}c{}-{}</d:href><d:propstat><d:prop><d:getcontenttype>Text/X-VCard;"
                                           " charset=utf-8</d:getcontenttype></d:prop></d:propstat>",
                                           book, b, i));
        // Has neither a vCard type nor the suffix, so it must not be downloaded.
        rs.push_back(fmt::format("<d:href>{}photo.jpg</d:href>", book));
        return xml(multistatus(rs));
      }
      // The trailing "c" admits only the numbered cards. A GET for the book itself or for the
      // photo falls through to 404.
      if (r.method == "GET" && r.path.starts_with(book + "c")) {
        {
          std::lock_guard lk(mu);
          max_gets_in_flight = std::max(max_gets_in_flight, ++gets_in_flight);
        }
        // Keeps the download open long enough for others to overlap with it. The lock is not held
        // meanwhile, or the downloads would queue here and the counter could not rise above one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
          std::lock_guard lk(mu);
          --gets_in_flight;
        }
        int n = std::stoi(r.path.substr(r.path.find('-') + 1));
        return FakeResponse{200, vcard(static_cast<int>(b) * 1000 + n + 1), "text/vcard"};
      }
    }
    return FakeResponse{404, "Not Found", "text/plain"};
  }

  // Base64 of "user:password", as Basic authentication needs it. Three bytes are packed into 24
  // bits and cut into four groups of six; "=" stands in for the bytes a short last group lacks.
  // For "ab" the groups are 24, 22 and 8, which gives "YWI=". The unsigned casts keep bytes above
  // 127 from being sign-extended into their neighbours.
  static std::string basic(std::string_view s) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0) |
                   (i + 2 < s.size() ? (unsigned char)s[i + 2] : 0);
      out += k[v >> 18];
      out += k[(v >> 12) & 63];
      out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
      out += i + 2 < s.size() ? k[v & 63] : '=';
    }
    return out;
  }
  // Returns copies in order of arrival, so a test can look through them while server threads go on
  // recording.
  std::vector<FakeRequest> requests(std::string_view method) {
    std::lock_guard lk(mu);
    std::vector<FakeRequest> out;
    for (auto& r : seen)
      if (r.method == method) out.push_back(r);
    return out;
  }
};

struct FakeCardDav {
  // Declared before the server, whose route copies this pointer when it is constructed. Swapping
  // the two members would hand the route a pointer not yet initialised.
  std::shared_ptr<CardDavState> state = std::make_shared<CardDavState>();
  FakeHttpServer server{[st = state](const FakeRequest& r) { return st->answer(r); }, FakeHttpServer::Tls{{"*.carddav.test"}}};
  CardDavState* operator->() const { return state.get(); }
  ~FakeCardDav() {  // scripted answers may refer to the test
    // answer() reads the script under the same lock, so a request handled after this point finds
    // none.
    std::lock_guard lk(state->mu);
    state->before = nullptr;
  }
};

// Points the process-wide settings at the fake server for one test and puts the saved ones back
// afterwards. The constructor body can already ask for the server's port, because the members are
// built before it runs.
class CardDav : public ::testing::Test {
 protected:
  CardDav() {
    saved_ = settings();
    Settings s = saved_;
    s.carddav_base = "https://contacts.carddav.test";  // read as the root "/"
    s.carddav_trusted_domain = "carddav.test";
    s.extra_ca_file = FakeHttpServer::ca_file();
    // Each entry sends a name and port to the fake server on loopback, while the client still uses
    // the real name for its checks. evil.test is mapped too, so a client that did follow such a
    // redirect would stay on this machine.
    for (auto host : {"contacts.carddav.test", "p01-contacts.carddav.test", "evil.test"})
      s.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, dav.server.port()));
    // Port 8443 leads to the same server, so the refusal of that port comes from the client's own
    // check and not from a failed connection.
    s.connect_to.push_back(fmt::format("contacts.carddav.test:8443:127.0.0.1:{}", dav.server.port()));
    set_settings(s);
  }
  ~CardDav() override { set_settings(saved_); }
  // Email and password must match what the fake server expects in the Authorization header;
  // otherwise it answers 401.
  Account account() {
    Account a;
    a.id = "i-1";
    a.provider = "icloud";
    a.email = "me@icloud.com";
    a.password = "app-pass";
    return a;
  }
  // Renders each progress event as "fetched/total/valid", so a test can compare the whole sequence
  // at once.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events_named("contacts:sync_account_progress")) {
      auto p = Json::parse(e.payload_json);
      out.push_back(fmt::format("{}/{}/{}", p["fetched"].get<int>(), p["total"].get<int>(), p["valid"].get<int>()));
    }
    return out;
  }

  Settings saved_;
  HeadlessApp app;
  FakeCardDav dav;
};

// Progress is expected after each ten downloads and at the end of a book. Fetched and total
// restart with the next book, but valid keeps adding up: the second book reports 3 of 3 and 25 + 3
// = 28 valid.
TEST_F(CardDav, DiscoveryThenTwoBooksWithProgress) {
  dav->books = {25, 3};
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 28u);
  EXPECT_EQ(progress(), (std::vector<std::string>{"10/25/10", "20/25/20", "25/25/25", "3/3/28"}));
  auto propfinds = dav->requests("PROPFIND");
  // One request each for the principal, the home set and the list of books, then one for each of
  // the two books. The table below covers the first four; the fifth repeats the fourth for the
  // other book.
  ASSERT_EQ(propfinds.size(), 5u);
  const std::vector<std::pair<std::string_view, std::string_view>> sent = {
      {"0", kPropfindPrincipal}, {"0", kPropfindHomeSet}, {"1", kPropfindCollections}, {"1", kPropfindVcards}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(propfinds[i].header("Depth"), sent[i].first);
    EXPECT_EQ(propfinds[i].body, sent[i].second);
    EXPECT_EQ(propfinds[i].header("Content-Type"), "application/xml; charset=utf-8");
  }
  // The lengths are pinned as well, because comparing the sent bodies with the same constants
  // would not notice a changed constant.
  EXPECT_EQ(kPropfindPrincipal.size(), 123u);
  EXPECT_EQ(kPropfindHomeSet.size(), 166u);
  EXPECT_EQ(kPropfindCollections.size(), 113u);
  EXPECT_EQ(kPropfindVcards.size(), 115u);
  // The home set lives on another host of the domain, named in upper case.
  EXPECT_EQ(propfinds[2].header("Host"), "p01-contacts.carddav.test");
  EXPECT_EQ(dav->requests("GET").size(), 28u);  // neither the book itself nor the photo
  // Bounds the overlap from both sides: at most eight downloads at a time, yet more than one, so
  // they really run in parallel.
  EXPECT_LE(dav->max_gets_in_flight, 8);
  EXPECT_GT(dav->max_gets_in_flight, 1);
  EXPECT_EQ(dav->requests("GET")[0].header("Accept"), "text/vcard,text/x-vcard,*/*");
}

// Runs the same fetch against one fault at a time and compares the exact error text. The fixture
// is shared by the cases, so script and password are set anew for each, while the recorded
// requests pile up until the check at the end.
TEST_F(CardDav, FailuresOfTheFetch) {
  struct Case {
    std::string name;
    std::function<std::optional<FakeResponse>(const FakeRequest&)> before;
    std::string error;
  };
  auto redirect_root_to = [](std::string location) {
    // The location is captured by value, because the returned function outlives this call. Only
    // the root on the first host redirects; other requests get their normal answers.
    return [location](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.path == "/" && r.header("Host") == "contacts.carddav.test") return FakeResponse{301, "", "text/plain", {{"Location", location}}};
      return std::nullopt;
    };
  };
  const std::string root = "https://contacts.carddav.test/";
  const std::vector<Case> cases = {
      {"redirect to http", redirect_root_to("http://contacts.carddav.test/"),
       "PROPFIND " + root + ": redirect refused: CardDAV: refusing non-https href (http)"},
      {"redirect to another port", redirect_root_to("https://contacts.carddav.test:8443/"),
       "PROPFIND " + root + ": redirect refused: CardDAV: refusing href with non-default port 8443"},
      {"redirect to an untrusted host", redirect_root_to("https://evil.test/"),
       "PROPFIND " + root + ": redirect refused: CardDAV: refusing href with untrusted host evil.test"},
      {"redirect with userinfo", redirect_root_to("https://u:p@contacts.carddav.test/x"),
       "PROPFIND " + root + ": redirect refused: CardDAV: refusing href with embedded userinfo"},
      {"wrong password", [](const FakeRequest&) { return std::optional<FakeResponse>(); }, "AUTH_EXPIRED"},
      {"server error",
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         if (r.path == "/123/principal/") return FakeResponse{500, "down", "text/plain"};
         return std::nullopt;
       },
       "PROPFIND https://contacts.carddav.test/123/principal/ 500 Internal Server Error: down"},
      {"one vCard download fails",
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Matches card 8 alone: card 18 ends in "-18", and odd cards end in ".VCF". One failure
         // among 25 is enough to fail the whole fetch, so no partial list is returned.
         if (r.method == "GET" && r.path.ends_with("-8")) return FakeResponse{500, "", "text/plain"};
         return std::nullopt;
       },
       "CardDAV: 1 of 25 vCards failed"},
      {"no books",
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Answers with a collection whose other element merely starts with "addressbook".
         // Matching by the beginning of the name would wrongly find a book here.
         if (r.path == "/123/carddav/")
           return FakeResponse{207, multistatus({"<d:href>/x/</d:href><d:resourcetype><d:collection/>"
                                                 "<d:addressbook-home-set/></d:resourcetype>"}),
                               "application/xml"};
         return std::nullopt;
       },
       "CardDAV: no address book collections found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    dav->before = c.before;
    // The server expects another password in just this one case. Its script passes each request
    // on, so the credential check answers 401, which the client reports as AUTH_EXPIRED.
    dav->password = c.name == "wrong password" ? "other" : "app-pass";
    auto r = run(fetch_icloud_contacts(app.handle(), account()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing went to the untrusted host.
  for (auto& r : dav->requests("PROPFIND")) EXPECT_NE(r.header("Host"), "evil.test");
}

TEST_F(CardDav, RedirectToAVettedHostResendsTheRequest) {
  dav->books = {3};
  dav->before = [](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The host is part of the condition because the target is the root path too. Without it the
    // second host would redirect to itself again.
    if (r.path == "/" && r.header("Host") == "contacts.carddav.test")
      return FakeResponse{307, "", "text/plain", {{"Location", "https://p01-contacts.carddav.test:443/"}}};
    return std::nullopt;
  };
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_TRUE(r) << r.error();
  auto first = dav->requests("PROPFIND");
  // Guards the index below: without a second request, first[1] would read past the end.
  ASSERT_GE(first.size(), 2u);
  // The redirect names port 443 explicitly, but as the default port it does not show up in the
  // Host header.
  EXPECT_EQ(first[1].header("Host"), "p01-contacts.carddav.test");
  EXPECT_EQ(first[1].header("Depth"), "0");
  EXPECT_EQ(first[1].body, kPropfindPrincipal);
  EXPECT_EQ(first[1].header("Authorization"), first[0].header("Authorization"));
}

// A server redirecting to itself draws at most ten more requests, each with the credentials.
TEST_F(CardDav, RedirectChainStopsAfterTenHops) {
  dav->before = [](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/") return FakeResponse{302, "", "text/plain", {{"Location", "https://contacts.carddav.test/"}}};
    return std::nullopt;
  };
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PROPFIND https://contacts.carddav.test/: redirect refused: stopped after 10 redirects");
  // The first request plus ten followed redirects. As only PROPFINDs are counted, this also shows
  // that the method survives a 302 and does not turn into GET.
  EXPECT_EQ(dav->requests("PROPFIND").size(), 11u);
}

// Card bodies are read in the charset their answer names, UTF-8 when it names none.
TEST_F(CardDav, CardsAreDecodedByTheirAnswersCharset) {
  // Three cards, one per variant: c0-0 in ISO-8859-1, c0-1.VCF with no charset named, and c0-2
  // with a quoted "utf-8" and bytes that are not valid UTF-8.
  dav->books = {3};
  dav->before = [](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method != "GET") return std::nullopt;
    if (r.path.ends_with("-0"))
      return FakeResponse{200, "FN:J\xfcrgen M\xfcller\r\nEMAIL:J\xfcrgen@x.co\r\n", "text/vcard; charset=ISO-8859-1"};
    if (r.path.ends_with("-1.VCF"))
      return FakeResponse{200, "FN:Zo\xc3\xab\r\nEMAIL:zo\xc3\xab@x.co\r\n", "text/vcard"};
    // The literal is split after \xe9 because a hex escape takes in each hex digit that follows,
    // and the "d" is one.
    return FakeResponse{200, "FN:Bad\xff\r\nEMAIL:b\xe9" "d@x.co\r\n", "text/vcard; charset=\"utf-8\""};
  };
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, std::string> by_email;
  for (auto& c : *r) {
    ASSERT_EQ(c.emails.size(), 1u);
    by_email[c.emails[0]] = c.name;
  }
  // Invalid bytes become U+FFFD one by one and the card is kept. Addresses are lower-cased after
  // decoding, names keep their case.
  EXPECT_EQ(by_email, (std::map<std::string, std::string>{{"j\u00fcrgen@x.co", "J\u00fcrgen M\u00fcller"},
                                                          {"zo\u00eb@x.co", "Zo\u00eb"},
                                                          {"b\ufffdd@x.co", "Bad\ufffd"}}));
}

// The flag is already set during the first download, yet the tenth is still reported before the
// fetch ends with ABORTED. So the fetch acts on the flag when it reports progress, not after each
// card.
TEST_F(CardDav, AbandonAtTheTenthDownloadDropsTheRest) {
  dav->books = {100};
  dav->before = [this](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "GET") app.state.contacts_sync_cancel.store(true);
    return std::nullopt;
  };
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ABORTED");
  EXPECT_EQ(progress(), std::vector<std::string>{"10/100/10"});
  // Ten finished downloads plus those under way at that moment stay well below 30; a client that
  // went on through the book would reach 100.
  EXPECT_LT(dav->requests("GET").size(), 30u);
  // The abandoned downloads are still being answered; let them end before the app goes.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lk(dav->mu);
    // A zero count is not believed in the first eleven rounds, since a request may have been sent
    // but not yet counted. That makes the wait at least 120 ms; with downloads still open it gives
    // up after 100 rounds.
    if (dav->gets_in_flight == 0 && i > 10) break;
  }
  app.state.contacts_sync_cancel.store(false);
}

// Each pair holds an href and either the resolved URL or the refusal. Resolving lower-cases the
// host, drops port 443 and folds "..". The trusted domain must match at a dot: "evilicloud.com"
// ends with the right letters and "icloud.com.evil.net" begins with them, and both are refused.
TEST(CardDavHrefs, ResolveAndVet) {
  Settings saved = settings();
  Settings s = saved;
  s.carddav_trusted_domain = "icloud.com";
  set_settings(s);
  const std::string base = "https://contacts.icloud.com/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/123/principal/", "https://contacts.icloud.com/123/principal/"},
      {"https://P07-Contacts.ICLOUD.com:443/a/", "https://p07-contacts.icloud.com/a/"},
      {"card/../b/x.vcf", "https://contacts.icloud.com/b/x.vcf"},
      {"/a&amp;b.vcf", "https://contacts.icloud.com/a&amp;b.vcf"},  // no entity decoding
      {"http://contacts.icloud.com/", "CardDAV: refusing non-https href (http)"},
      {"https://contacts.icloud.com:8443/", "CardDAV: refusing href with non-default port 8443"},
      {"https://evilicloud.com/", "CardDAV: refusing href with untrusted host evilicloud.com"},
      {"https://icloud.com.evil.net/", "CardDAV: refusing href with untrusted host icloud.com.evil.net"},
      {"https://user@contacts.icloud.com/", "CardDAV: refusing href with embedded userinfo"},
  };
  for (auto& [href, want] : cases) {
    auto r = resolve_carddav_href(base, href);
    // EXPECT lets the loop go on after a mismatch, so the settings are still restored at the end.
    // An ASSERT would return early and leave the changed domain to later tests.
    EXPECT_EQ(r ? *r : r.error(), want) << href;
  }
  // Only the beginning is compared; what follows the colon is left open.
  EXPECT_TRUE(resolve_carddav_href("not a url", "/x").error().starts_with("CardDAV: invalid base url not a url: "));
  set_settings(saved);
}

// Elements are found by local name, whatever the prefix or letter case.
TEST(CardDavScanner, PrefixesCaseAndVcardRecognition) {
  for (std::string_view prefix : {"d:", "DAV:", ""}) {
    std::string body = multistatus({"<HREF>/a/</HREF><ResourceType><Collection/><AddressBook/></ResourceType>"}, prefix);
    EXPECT_EQ(xml_element_text(body, "href"), "/a/") << prefix;
    EXPECT_EQ(split_multistatus_responses(body).size(), 1u) << prefix;
  }
  // The closing tag may differ from the opening one in prefix and case. Trimming covers Unicode
  // blanks as well, here the ideographic space U+3000.
  EXPECT_EQ(xml_element_text("<a:x> \u3000text\n</b:X>", "x"), "text");
  // An element that is never closed yields nothing, not the rest of the text.
  EXPECT_EQ(xml_element_text("<x>", "x"), std::nullopt);
  // The whole name has to match; "xy" is not "x".
  EXPECT_EQ(xml_element_text("<xy>1</xy>", "x"), std::nullopt);
}

// A hostile answer full of "<" is scanned in linear time, and a tag name that holds a "<"
// still ends where the grammar says.
TEST(CardDavScanner, LinearInAnswersFullOfOpeners) {
  EXPECT_EQ(xml_element_text("<a<b:href>x</href>", "href"), "x");
  // The first href tag is a closing one, so it opens nothing and "y" belongs to no href element.
  EXPECT_EQ(xml_element_text("<<</x:href>>y</href>", "href"), std::nullopt);
  // "</p<:href>" still closes the element: the stray "<" counts as part of the prefix.
  EXPECT_EQ(xml_element_text("<p:<q:href>z</p<:href>", "href"), "z");
  auto ratio = growth_ratio(50'000, [](std::size_t n) {
    std::string body = multistatus({"<d:href>/a/</d:href>"}) + std::string(n, '<');
    // Many openers with no ">" after them. A scanner that searched to the end of the text from
    // each "<" would take quadratic time on this input.
    std::string tail = std::string(n, '<') + std::string(n / 2, 'a');
    // The inputs are built before this function is returned and are captured by value, so running
    // it measures the scanning and not the string building.
    return std::function<void()>([body, tail] {
      EXPECT_EQ(split_multistatus_responses(body).size(), 1u);
      EXPECT_EQ(xml_element_text(body, "getcontenttype"), std::nullopt);
      EXPECT_EQ(xml_element_text(tail, "href"), std::nullopt);
      EXPECT_EQ(xml_element_text("<response>" + tail, "response"), std::nullopt);
    });
  });
  EXPECT_LT(ratio, kLinearGrowthLimit);
}

// A folded line continues after CRLF and one blank, so "exam" and " ple.com" join. N wins over FN
// when it has content, as in "Ann Lee"; a blank N or FN is passed over. A card without a usable
// address is no contact, but one without a name is, with an empty name. Addresses are trimmed and
// lower-cased, and repeats are kept.
TEST(CardDavVcard, Reading) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // none: no contact
    std::vector<std::string> emails;
  };
  const std::vector<Case> cases = {
      {"FN:Ann\r\nEMAIL:a@exam\r\n ple.com\r\nEMAIL:b@x\n\tyz\r\n", "Ann", {"a@example.com", "b@xyz"}},
      {"EMAIL;TYPE=INTERNET,PREF: Mixed@Case.COM \r\n", "", {"mixed@case.com"}},
      {"item1.EMAIL;type=pref:g@x\r\nX-EMAIL:no@x\r\nEMAILS:no@x\r\nA;X=1.EMAIL:no@x\r\n", "", {"g@x"}},
      {"FN:Nobody\r\nEMAIL:no-at-sign\r\n", std::nullopt, {}},
      // a value that is no address leaves no contact; the card's real address is kept
      {"FN:=?utf-8?B?broken\r\nEMAIL:@@\r\n", std::nullopt, {}},
      {"FN:Words\r\nEMAIL:not an address <<>>\r\nEMAIL:a@\r\nEMAIL:@x\r\n", std::nullopt, {}},
      {"FN:Two\r\nEMAIL:@@\r\nEMAIL:Two@X.org\r\nEMAIL:two@y.org\r\n", "Two", {"two@x.org", "two@y.org"}},
      {"FN:No address\r\n", std::nullopt, {}},
      {"N:Lee;;;;\r\nEMAIL:a@x\r\n", "Lee", {"a@x"}},
      {"N:;Ann;;;\r\nEMAIL:a@x\r\n", "Ann", {"a@x"}},
      {"N:Lee;Ann;;;\r\nFN:Other\r\nEMAIL:a@x\r\n", "Ann Lee", {"a@x"}},
      {"N:;;;;\r\nFN: \r\nFN:Later\r\nEMAIL:a@x\r\n", "Later", {"a@x"}},
      {"FN:Zo\u00eb \\, Jr\r\nEMAIL:\u00c9L\u00c8VE@\u00e9cole.fr\r\nEMAIL:\u00e9l\u00e8ve@\u00e9cole.fr\r\n", "Zo\u00eb \\, Jr",
       {"\u00e9l\u00e8ve@\u00e9cole.fr", "\u00e9l\u00e8ve@\u00e9cole.fr"}},
      {"FN:A\rB\r\r\nEMAIL:a@x\r\n", "A\rB", {"a@x"}},
      {"FN:Two\r\n  folds\r\nEMAIL:a@x\r\nBEGIN:VCARD\r\nFN:Second\r\nEMAIL:b@x\r\n", "Two folds", {"a@x", "b@x"}},
  };
  for (auto& c : cases) {
    auto f = parse_vcard(c.text);
    // Has to stop the test on a mismatch, because the name is dereferenced below on the strength
    // of it.
    ASSERT_EQ(f.has_value(), c.name.has_value()) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->name, *c.name) << c.text;
    EXPECT_EQ(f->emails, c.emails) << c.text;
    EXPECT_FALSE(f->photo);
  }
}

}  // namespace
}  // namespace tovrand::test

// ---- A real CardDAV server ----------------------------------------------------------------

namespace tovrand::test {
namespace {

// Runs the same client against a separate server implementation, so discovery is not proved only
// by answers written for these tests. As above, the settings are swapped for one test and then
// restored.
class RadicaleBook : public ::testing::Test {
 protected:
  RadicaleBook() {
    saved_ = settings();
    Settings s = saved_;
    s.carddav_base = "https://contacts.carddav.test/";
    s.carddav_trusted_domain = "carddav.test";
    s.extra_ca_file = FakeHttpServer::ca_file();
    s.connect_to = {server.connect_to("contacts.carddav.test")};
    set_settings(s);
  }
  ~RadicaleBook() override { set_settings(saved_); }
  // The password can be replaced to provoke a failed login; the default matches the one the server
  // is started with.
  Account account(std::string password = "app-pass") {
    Account a;
    a.id = "i-1";
    a.provider = "icloud";
    a.email = "me@icloud.com";
    a.password = std::move(password);
    return a;
  }
  static std::string card(int i) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u{0}\r\nFN:Person {0}\r\nN:{0};Person;;;\r\nEMAIL;TYPE=INTERNET:P{0}@X.co\r\n"
        "END:VCARD\r\n",
        i);
  }

  Settings saved_;
  Radicale server{"me@icloud.com", "app-pass"};
  HeadlessApp app;
};

TEST_F(RadicaleBook, DiscoversTwoBooksAndReadsEveryCard) {
  server.make_book("family");
  server.make_book("work");
  for (int i = 0; i < 25; ++i) server.put_card("family", fmt::format("u{}", i), card(i));
  server.put_card("work", "u100", card(100));
  auto r = run(fetch_icloud_contacts(app.handle(), account()));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 26u);  // each card once: the book's own listing is no card
  std::set<std::string> emails;
  for (auto& c : *r) emails.insert(c.emails.at(0));
  EXPECT_TRUE(emails.count("p0@x.co") && emails.count("p100@x.co"));
  std::vector<std::string> progress;
  for (auto& e : app.shell.events_named("contacts:sync_account_progress")) {
    auto p = Json::parse(e.payload_json);
    progress.push_back(fmt::format("{}/{}", p["fetched"].get<int>(), p["total"].get<int>()));
  }
  // The books come in the server's order; each restarts the count.
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (std::vector<std::string>{"1/1", "10/25", "20/25", "25/25"}));

  auto wrong = run(fetch_icloud_contacts(app.handle(), account("nope")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "AUTH_EXPIRED");
}

}  // namespace
}  // namespace tovrand::test

// ---- One account per provider, end to end ----------------------------------------------------

namespace tovrand::test {
namespace {

TEST_F(CardDav, SyncAllOverOneAccountPerProvider) {
  reset_secret_state_for_tests();
  FakeGoogle google;
  FakeGraph graph;
  google.install_settings();
  graph.use_in_settings();
  // Each refresh token has to equal the secret of the matching account below, or that provider
  // would not recognise the account.
  google.add_refresh_token("1//g");
  graph.add_refresh_token("rt-o");
  google.add_person(R"({"names":[{"displayName":"Shared Person"}],"emailAddresses":[{"value":"p1@x.co"}]})");
  graph.add_contact(R"({"displayName":"Only Outlook","emailAddresses":[{"address":"out@x.co"}]})");
  dav->books = {2};
  auto acc = [](std::string id, std::string provider, std::string email, std::string secret) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.email = std::move(email);
    a.status = "connected";
    a.password = std::move(secret);
    return a;
  };
  save_accounts(app.handle(), {acc("g", "gmail", "me@gmail.com", "1//g"), acc("o", "outlook", "me@outlook.com", "rt-o"),
                               acc("i", "icloud", "me@icloud.com", "app-pass")});
  ASSERT_TRUE(app.call("contacts_sync_all").ok);
  // The command's own reply does not carry the outcome, so the test waits for the completion event
  // before it reads results or files.
  ASSERT_TRUE(app.shell.wait_for_events("contacts:sync_completed", 1, std::chrono::seconds(20)));
  auto done = Json::parse(app.shell.events_named("contacts:sync_completed")[0].payload_json);
  EXPECT_EQ(done["results"], Json::parse(R"([
      {"accountEmail":"me@gmail.com","provider":"gmail","fetched":1,"error":null},
      {"accountEmail":"me@outlook.com","provider":"outlook","fetched":1,"error":null},
      {"accountEmail":"me@icloud.com","provider":"icloud","fetched":2,"error":null}])"));
  auto store = load_contacts_state(app.handle());
  // The state sent with the event must equal what was written to disk, so a listener need not load
  // it again.
  EXPECT_EQ(done["state"], contacts_state_to_json(store));
  ASSERT_EQ(store.contacts.size(), 3u);  // p1@x.co is on Google and in the iCloud book
  EXPECT_EQ(store.contacts[0].id, "p1@x.co");
  EXPECT_EQ(store.contacts[0].sources.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "contacts.json"));
  for (auto& a : load_accounts(app.handle())) {
    EXPECT_TRUE(a.contacts_last_synced_at) << a.id;
    EXPECT_FALSE(a.contacts_last_sync_error) << a.id;
    // Three outcomes are expected: no value for iCloud, true for Outlook and false for Gmail.
    EXPECT_EQ(a.contacts_scope_granted, a.provider == "icloud" ? std::nullopt : std::optional(a.provider == "outlook")) << a.id;
  }
  // Each account ran as one started, progress and completed in order.
  std::vector<std::string> names;
  for (auto& e : app.shell.events())
    if (e.name.starts_with("contacts:sync_account_")) names.push_back(e.name.substr(22));
  // With fewer than ten contacts, each account reports progress once. The stages of one account
  // never mix with the next, so the accounts ran one after another.
  EXPECT_EQ(names, (std::vector<std::string>{"started", "progress", "completed", "started", "progress", "completed", "started",
                                             "progress", "completed"}));
  reset_secret_state_for_tests();
}

}  // namespace
}  // namespace tovrand::test
