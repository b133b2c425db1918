// Contact sync against the fake Google People API and Microsoft Graph: the sources' pages,
// error texts and token handling, the account records, and the queue's one worker.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "contacts/sync.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "support/unwritable.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tovrand::test {
namespace {

using namespace tovrand::contacts;

// Drives contact sync from the account record to the stored contacts, with fake Google and Graph
// servers answering the requests. Tests register accounts whose refresh tokens the fakes know, add
// people, and then start a sync in one of three ways: the fetch coroutine through `run`, the
// single-account command, or the queue with its worker. They then read back the requests, the
// events sent to the page, the contacts store and the saved account. Hooks in the fakes run code
// while a page is being served, which is how changes during a fetch are timed. Worker runs go on
// after the command returns, so tests wait for the closing event before they look at results.
template <class T>
T run(Task<T> task) {
  // The coroutine runs on the app's runtime while the test thread blocks. The future also carries
  // an exception out of the task, and `get` throws it again here.
  auto fut = asio::co_spawn(runtime(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task hung");
  return fut.get();
}

// An empty e-mail leaves the emailAddresses member out altogether. Such a person is still a record
// on a page but cannot become a contact, which the paging test uses to tell the two counts apart.
std::string person(const std::string& email, const std::string& name = "") {
  Json p = {{"resourceName", "people/" + email}, {"etag", "%E"}};
  if (!name.empty()) p["names"] = Json::array({{{"displayName", name}}});
  if (!email.empty()) p["emailAddresses"] = Json::array({{{"value", email}}});
  return p.dump();
}

// Unlike the Google helper, this one always writes emailAddresses, as an empty array when there is
// no e-mail, and sends null for the two name parts.
std::string graph_contact(const std::string& email, const std::string& name = "") {
  Json c = {{"displayName", name}, {"givenName", nullptr}, {"surname", nullptr}, {"emailAddresses", Json::array()}};
  if (!email.empty()) c["emailAddresses"].push_back({{"name", name}, {"address", email}});
  return c.dump();
}

// Settings, secret state and clock belong to the process and not to the fixture, so the
// constructor saves or resets them and the destructor puts them back. Members are destroyed in
// reverse order, so the two fakes go before `app`; this is one more reason why no run may still be
// going by then.
class ContactsSync : public ::testing::Test {
 protected:
  ContactsSync() {
    // Has to come before the two fakes write their own endpoints into the settings, or the
    // destructor would restore the fakes' values.
    saved_ = settings();
    reset_secret_state_for_tests();
    google.install_settings();
    graph.use_in_settings();
    set_clock(clock);
  }
  ~ContactsSync() override {
    // A run still going would outlive the app: wait for its end.
    for (int i = 0; i < 500 && app.state.contacts_sync_running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_clock(nullptr);
    set_settings(saved_);
    reset_secret_state_for_tests();
  }

  // The same token is given to the fake and put into the account's password field, where the sync
  // looks for it. The account is only a local value until register_accounts saves it. With
  // `rotate` the fake replaces the token when it is used.
  Account gmail_account(const std::string& email = "me@gmail.com", bool rotate = false) {
    google.add_refresh_token("1//rt-" + email, 3599, rotate);
    Account a;
    a.id = "g-" + email;
    a.provider = "gmail";
    a.email = email;
    a.status = "connected";
    a.password = "1//rt-" + email;
    return a;
  }
  Account outlook_account(const std::string& email = "me@outlook.com", bool rotate = false) {
    graph.add_refresh_token("rt-" + email, rotate);
    Account a;
    a.id = "o-" + email;
    a.provider = "outlook";
    a.email = email;
    a.status = "connected";
    a.password = "rt-" + email;
    return a;
  }
  void register_accounts(const std::vector<Account>& a) { save_accounts(app.handle(), a); }
  // Reads the saved record again. A sync changes that record and not the test's own Account value,
  // so checks on times, errors and tokens have to go through here.
  Account registered(const std::string& id) {
    for (auto& a : load_accounts(app.handle()))
      if (a.id == id) return a;
    throw std::runtime_error("no account " + id);
  }
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (auto& e : app.shell.events_named(name)) out.push_back(Json::parse(e.payload_json));
    return out;
  }
  // Names of the contact-sync events in order, with the account where one is named.
  std::vector<std::string> sync_trace() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events()) {
      if (!e.name.starts_with("contacts:")) continue;
      auto p = Json::parse(e.payload_json);
      // Cuts the nine characters of "contacts:", so that "contacts:sync_started" is traced as
      // "sync_started".
      std::string s = e.name.substr(9);
      if (p.contains("accountEmail")) s += " " + p["accountEmail"].get<std::string>();
      // Only a completed account can add an error, which gives entries made of event, account and
      // error, such as one ending in "canceled". A null error adds nothing.
      if (e.name == "contacts:sync_account_completed" && !p["error"].is_null()) s += " " + p["error"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Waits for at least one event of this name, whenever it was sent. A test that starts a second
  // run must clear the events first, or the closing event of the earlier run would end the wait at
  // once.
  Json wait_final(std::string_view name) {
    EXPECT_TRUE(app.shell.wait_for_events(name, 1, std::chrono::seconds(20))) << name;
    auto e = events(name);
    return e.empty() ? Json() : e.back();
  }

  Settings saved_;
  HeadlessApp app;
  FakeGoogle google;
  FakeGraph graph;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'709'622'489'000);
};

// ---- Google People -----------------------------------------------------------------------

TEST_F(ContactsSync, GooglePagesOfAThousandWithProgressAndAccountRecords) {
  auto a = gmail_account();
  register_accounts({a});
  // Every fifth person has no address, so 500 of the 2500 cannot become contacts and 2000 remain.
  for (int i = 0; i < 2500; ++i) google.add_person(person(i % 5 == 4 ? "" : fmt::format("p{}@x.co", i)));
  auto r = app.call("contacts_sync_account", Json{{"accountEmail", a.email}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json::parse(R"({"accountEmail":"me@gmail.com","provider":"gmail","fetched":2000,"error":null})"));
  auto reqs = google.requests_to("/v1/people/me/connections");
  // 2500 records at 1000 a page make two full pages and one of 500.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/people/me/connections?personFields=names%2CemailAddresses%2Cphotos&pageSize=1000");
  EXPECT_EQ(reqs[1].query.at("pageToken"), "ptok-1000");
  // One access token serves all the pages.
  EXPECT_EQ(google.requests_to("/token").size(), 1u);
  std::vector<std::string> progress;
  for (auto& p : events("contacts:sync_account_progress")) progress.push_back(p.dump());
  // In these events `fetched` counts the records read and `valid` those with an address: 1000 and
  // 800 after the first page. The command's answer above uses `fetched` for the usable ones, 2000.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"accountEmail":"me@gmail.com","fetched":1000,"provider":"gmail","total":2500,"valid":800})",
                          R"({"accountEmail":"me@gmail.com","fetched":2000,"provider":"gmail","total":2500,"valid":1600})",
                          R"({"accountEmail":"me@gmail.com","fetched":2500,"provider":"gmail","total":2500,"valid":2000})"}));
  EXPECT_EQ(load_contacts_state(app.handle()).contacts.size(), 2000u);
  auto stored = registered(a.id);
  // The account keeps whole seconds, while the clock counts milliseconds.
  EXPECT_EQ(stored.contacts_last_synced_at, 1'709'622'489u);
  EXPECT_EQ(stored.contacts_scope_granted, false);  // the fake's token answer lists no contacts scope
  EXPECT_FALSE(stored.contacts_last_sync_error);
}

// A fetch whose contacts could not be saved is a failed sync: its answer and its completion
// event carry the write's error, the account records it, and its last-synced time stays.
TEST_F(ContactsSync, ASyncWhoseSaveFailedIsAFailedSync) {
  auto a = gmail_account();
  // A value that the clock cannot produce, so a time that was wrongly updated is seen at once.
  a.contacts_last_synced_at = 5;
  register_accounts({a});
  google.add_person(person("ann@x.co", "Ann"));
  // The file has to exist before it can be made unwritable, and its text is kept to show that the
  // failed saves left it as it was.
  test::write_text(app.data_dir() / "contacts.json", R"({"prefs":{"defaultContactState":"rules"},"contacts":[]})");
  const std::string before = test::read_text(app.data_dir() / "contacts.json");
  Unwritable frozen(app.data_dir() / "contacts.json");
  if (!frozen.only_this_path()) GTEST_SKIP() << "no way to make contacts.json alone unwritable here";

  auto r = app.call("contacts_sync_account", Json{{"accountEmail", a.email}});
  ASSERT_TRUE(r.ok) << r.value;
  // One person was fetched, but nothing was stored, and the count reports what was stored.
  EXPECT_EQ(r.value["fetched"], 0);
  ASSERT_TRUE(r.value["error"].is_string()) << r.value;
  const std::string error = r.value["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Could not save contacts.json: ")) << error;
  auto stored = registered(a.id);
  EXPECT_EQ(stored.contacts_last_synced_at, 5u);
  EXPECT_EQ(stored.contacts_last_sync_error, error);

  // The same failure once more through the worker. The single-account command sends no completion
  // event of its own, so exactly one is expected after this run.
  ASSERT_TRUE(app.call("contacts_sync_all").ok);
  auto done = wait_final("contacts:sync_completed");
  auto completed = events("contacts:sync_account_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["error"], error);
  EXPECT_EQ(completed[0]["fetched"], 0);
  EXPECT_EQ(done["results"][0]["error"], error);
  EXPECT_EQ(registered(a.id).contacts_last_synced_at, 5u);
  // The hold is ended by hand because the file is read back while `frozen` is still in scope.
  frozen.release();
  EXPECT_EQ(test::read_text(app.data_dir() / "contacts.json"), before);
}

TEST_F(ContactsSync, GoogleErrorAnswersAndTheirRecords) {
  // An empty `error` stands for a sync that succeeds. The other texts are compared as prefixes,
  // since the end of a parse error is the JSON library's wording.
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::optional<bool> scope;  // contactsScopeGranted afterwards (seeded true)
  };
  // The order of the checks matters for 403: a body naming a disabled service is reported as that
  // even if it also mentions missing permissions. The match minds case, so
  // "insufficientpermissions" falls through to the general text with status and body. The granted
  // flag is cleared only by a recognised scope error or, after a success, by what the token answer
  // lists; other failures leave it true.
  const std::vector<Case> cases = {
      {403, R"({"reason":"SERVICE_DISABLED","x":"insufficientPermissions"})", "PEOPLE_API_DISABLED", true},
      {403, R"({"status":"PERMISSION_DENIED","reason":"ACCESS_TOKEN_SCOPE_INSUFFICIENT"})", "INSUFFICIENT_SCOPE", false},
      {403, R"({"reason":"insufficientpermissions"})", R"(People API 403: {"reason":"insufficientpermissions"})", true},
      {401, R"({"error":{"code":401}})", "AUTH_EXPIRED", true},
      {500, "oops", "People API 500 Internal Server Error: oops", true},
      {299, "{}", "", false},  // a 2xx is read as a page; the fake grants no contacts scope
      {200, R"({"connections":null})", "Parse connections: ", true},
      {200, R"({"connections":[{"emailAddresses":[{"value":1}]}]})", "Parse connections: ", true},
  };
  for (auto& c : cases) {
    auto a = gmail_account();
    // Seeded so that "left alone" can be told from "set to false" and from "never set".
    a.contacts_scope_granted = true;
    a.contacts_last_synced_at = 5;
    register_accounts({a});
    google.clear_requests();
    google.set_override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
      if (req.path.ends_with("/connections")) return FakeResponse::json(c.status, c.body);
      // Returning nothing hands the request to the fake's normal handling, so the token request
      // before the page still succeeds.
      return std::nullopt;
    });
    auto fetch = run(sync_account_contacts(app.handle(), registered(a.id)));
    // One request for each case: the 500 answer is not tried again here, unlike a 429 from Graph
    // further down.
    EXPECT_EQ(google.requests_to("/connections").size(), 1u) << c.body;
    auto stored = registered(a.id);
    EXPECT_EQ(stored.contacts_scope_granted, c.scope) << c.body;
    if (c.error.empty()) {
      EXPECT_FALSE(fetch.result.error) << *fetch.result.error;
      continue;
    }
    ASSERT_TRUE(fetch.result.error) << c.body;
    EXPECT_TRUE(fetch.result.error->starts_with(c.error)) << *fetch.result.error;
    EXPECT_EQ(fetch.result.fetched, 0u);
    // No contact list at all is different from an empty one. Merging an empty list drops whatever
    // only this account held, so a failed fetch must not look like one.
    EXPECT_FALSE(fetch.contacts);
    EXPECT_EQ(stored.contacts_last_sync_error, fetch.result.error);
    EXPECT_EQ(stored.contacts_last_synced_at, 5u);
  }
}

TEST_F(ContactsSync, GuardsRefreshFailureAndRotatedToken) {
  auto off = gmail_account("off@gmail.com");
  off.contacts_sync_enabled = false;
  auto yahoo = gmail_account("y@yahoo.com");
  yahoo.provider = "yahoo";
  auto refused = gmail_account("gone@gmail.com");
  // The fake never issued this token, so the refresh itself is refused and no contacts are asked
  // for.
  refused.password = "1//unknown";
  auto rotating = gmail_account("rot@gmail.com", /*rotate=*/true);
  register_accounts({off, yahoo, refused, rotating});

  EXPECT_EQ(run(sync_account_contacts(app.handle(), off)).result.error, "disabled");
  EXPECT_EQ(run(sync_account_contacts(app.handle(), yahoo)).result.error, "unknown provider yahoo");
  // Both guards answer before any request or event: an account that is switched off or has an
  // unknown provider costs no token refresh.
  EXPECT_TRUE(google.requests().empty());
  EXPECT_TRUE(app.shell.events().empty());

  EXPECT_EQ(run(sync_account_contacts(app.handle(), refused)).result.error, "REFRESH_EXPIRED");
  EXPECT_EQ(registered(refused.id).contacts_last_sync_error, "REFRESH_EXPIRED");
  EXPECT_FALSE(registered(refused.id).contacts_scope_granted);

  auto fetch = run(sync_account_contacts(app.handle(), rotating));
  EXPECT_FALSE(fetch.result.error);
  // The old token stops working once it has been exchanged. The new one must therefore be in the
  // saved account, or the next sync could not sign in; the two searches check that the saved token
  // is live and the old one is not.
  auto stored = registered(rotating.id);
  EXPECT_NE(stored.password, rotating.password);
  auto live = google.refresh_tokens();
  EXPECT_NE(std::find(live.begin(), live.end(), stored.password), live.end());
  EXPECT_EQ(std::find(live.begin(), live.end(), rotating.password), live.end());
}

TEST_F(ContactsSync, PeopleRecordsToFetchedContacts) {
  // A missing name means that the whole person is dropped, whereas an empty name means a contact
  // that is kept without one.
  struct Case {
    std::string person;
    std::optional<std::string> name;  // none: dropped
    std::optional<std::string> photo;
  };
  // An address must be usable, not just present: "@@" and "Ann <<>>" do not count. A blank display
  // name is skipped in favour of the next entry. With an empty given name the joined name keeps
  // its space, as in " Lee". For photos the first entry not marked as default decides, so one
  // without a url gives no photo even if a later entry has one.
  const std::vector<Case> cases = {
      {R"({"names":[{"displayName":"Zed"}]})", std::nullopt, std::nullopt},
      {R"({"emailAddresses":[{"value":" \u3000"},{}]})", std::nullopt, std::nullopt},
      {R"({"emailAddresses":[{"value":"@@"},{"value":"Ann <<>>"}]})", std::nullopt, std::nullopt},
      {R"({"emailAddresses":[{"value":"a@x"}],"names":[{"displayName":" "},{"givenName":"Ann"}]})", "Ann", std::nullopt},
      {R"({"emailAddresses":[{"value":"a@x"}],"names":[{"givenName":"","familyName":"Lee"}]})", " Lee", std::nullopt},
      {R"({"emailAddresses":[{"value":"a@x"}]})", "", std::nullopt},
      {R"({"emailAddresses":[{"value":"a@x"}],"photos":[{"url":"u1","default":true},{"url":"u2"}]})", "", "u2"},
      {R"({"emailAddresses":[{"value":"a@x"}],"photos":[{"default":false},{"url":"u2"}]})", "", std::nullopt},
  };
  for (auto& c : cases) {
    auto f = person_to_fetched_contact(Json::parse(c.person));
    ASSERT_EQ(f.has_value(), c.name.has_value()) << c.person;
    if (!f) continue;
    EXPECT_EQ(f->name, *c.name) << c.person;
    EXPECT_EQ(f->photo, c.photo) << c.person;
  }
  // Graph names go through other rules: a blank display name falls back to given name and surname,
  // and an empty part leaves no space, so the result is "Lee". One usable address among bad ones
  // is enough to keep the contact.
  const std::vector<std::pair<std::string, std::optional<std::string>>> graph = {
      {R"({"displayName":" ","givenName":"Ann","surname":"Lee","emailAddresses":[{"address":"a@x"}]})", "Ann Lee"},
      {R"({"givenName":"","surname":"Lee","emailAddresses":[{"address":"a@x"}]})", "Lee"},
      {R"({"emailAddresses":[{"address":"a@x"}]})", ""},
      {R"({"displayName":"X","emailAddresses":[{"address":"  "}]})", std::nullopt},
      {R"({"displayName":"X","emailAddresses":[{"address":"@@"},{"address":"x@y"}]})", "X"},
      {R"({"displayName":"X","emailAddresses":[{"address":"@@"}]})", std::nullopt},
  };
  for (auto& [c, name] : graph) {
    auto f = graph_contact_to_fetched_contact(Json::parse(c));
    ASSERT_EQ(f.has_value(), name.has_value()) << c;
    if (f) {
      EXPECT_EQ(f->name, *name) << c;
      EXPECT_FALSE(f->photo);
    }
  }
}

// ---- Microsoft Graph --------------------------------------------------------------------

TEST_F(ContactsSync, GraphPagesOfAHundredFollowTheLink) {
  auto a = outlook_account("me@outlook.com", /*rotate=*/true);
  register_accounts({a});
  // The last two contacts have no address, so 250 of the 252 are usable, on pages of 100, 100 and
  // 52.
  for (int i = 0; i < 252; ++i) graph.add_contact(graph_contact(i >= 250 ? "" : fmt::format("c{}@x.co", i), "C"));
  auto fetch = run(sync_account_contacts(app.handle(), registered(a.id)));
  ASSERT_FALSE(fetch.result.error) << *fetch.result.error;
  EXPECT_EQ(fetch.result.fetched, 250u);
  auto reqs = graph.requests_matching("GET", "/me/contacts");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1.0/me/contacts?$select=displayName%2CgivenName%2Csurname%2CemailAddresses&$top=100");
  EXPECT_EQ(graph.token_requests(), 1u);
  std::vector<std::string> progress;
  for (auto& p : events("contacts:sync_account_progress")) progress.push_back(p.dump());
  // For Graph both counts leave out contacts without an address, so the last event says 250 and
  // not 252, where the Google events count every record read. The total is null since it isn't
  // known in advance.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"accountEmail":"me@outlook.com","fetched":100,"provider":"outlook","total":null,"valid":100})",
                          R"({"accountEmail":"me@outlook.com","fetched":200,"provider":"outlook","total":null,"valid":200})",
                          R"({"accountEmail":"me@outlook.com","fetched":250,"provider":"outlook","total":null,"valid":250})"}));
  auto stored = registered(a.id);
  // The flag becomes true here, while the same successful sync against the Google fake gives
  // false, because it follows the scopes listed in each token answer.
  EXPECT_EQ(stored.contacts_scope_granted, true);
  EXPECT_EQ(graph.live_refresh_tokens(), std::set<std::string>{stored.password});  // the rotated token was kept
}

// The contacts of an Outlook account are read with a token of their own; its requests are
// the mailbox's all the same and pass the account's one gate: beside an inbox fetch keeping
// Graph's 4 requests in flight, none goes past the limit.
TEST_F(ContactsSync, GraphContactsPassTheMailboxGateBesideAFetch) {
  auto a = outlook_account();
  register_accounts({a});
  for (int i = 0; i < 600; ++i) graph.add_contact(graph_contact(fmt::format("c{}@x.co", i), "C"));
  // All 300 messages are dated one hour before the app's current time, well within the seven days
  // asked for below, so the inbox fetch has to read every one.
  for (int i = 0; i < 300; ++i) {
    test::GraphMessage m;
    m.raw = test::make_mime("News <news@example.com>", a.email, fmt::format("issue {}", i), fmt::format("<i{}@example.com>", i));
    m.received_ms = app_clock().wall_ms() - 3'600'000;
    graph.add_message(m);
  }
  // Limits and latency are switched on only after the data is in place. The delay on each answer
  // makes the two jobs overlap; without it they could finish one after the other and prove nothing
  // about the shared gate.
  graph.enforce_limits(true);
  graph.set_latency(std::chrono::milliseconds(20));
  auto fetch = std::async(std::launch::async, [&] { return app.call("fetch_inbox_messages", {{"days", 7}}); });
  auto synced = app.call("contacts_sync_account", Json{{"accountEmail", a.email}});
  // Collected before the first assertion, so both jobs have ended by the time anything is checked.
  auto fetched = fetch.get();
  ASSERT_TRUE(synced.ok) << synced.value;
  ASSERT_TRUE(fetched.ok) << fetched.value;
  EXPECT_EQ(fetched.value.size(), 300u);
  // 600 contacts at 100 a page are six requests, so the sync really did its work beside the fetch.
  EXPECT_EQ(graph.requests_matching("GET", "/me/contacts").size(), 6u);
  EXPECT_EQ(graph.throttled(), 0u);
  EXPECT_LE(graph.peak_in_flight(), 4u);
}

TEST_F(ContactsSync, GraphErrorsAndLinksOffTheOrigin) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string foreign = R"({"value":[],"@odata.nextLink":"https://evil.example/v1.0/me/contacts?$skip=100"})";
  // A next link that points to another host or is empty ends the sync with an error instead of
  // being followed or taken as the last page. A null in the list is a parse error for the whole
  // page, not a contact to skip.
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":"ErrorAccessDenied"}})", "INSUFFICIENT_SCOPE"},
      {401, "{}", "AUTH_EXPIRED"},
      {429, "slow", "Graph contacts 429 Too Many Requests: slow"},
      {200, foreign, "Graph contacts: "},
      {200, R"({"value":[],"@odata.nextLink":""})", "Graph contacts: "},
      {200, R"({"value":[null]})", "Parse Graph contacts: "},
  };
  for (auto& c : cases) {
    auto a = outlook_account();
    register_accounts({a});
    graph.clear_requests();
    graph.set_interceptor([&](const FakeRequest& req) -> std::optional<FakeResponse> {
      if (req.path.ends_with("/me/contacts")) return FakeResponse::json(c.status, c.body);
      return std::nullopt;
    });
    auto fetch = run(sync_account_contacts(app.handle(), registered(a.id)));
    ASSERT_TRUE(fetch.result.error) << c.body;
    EXPECT_TRUE(fetch.result.error->starts_with(c.error)) << *fetch.result.error;
    // Nothing sent off the origin; a 429 is tried again up to the bound of the tries.
    EXPECT_EQ(graph.requests_matching("GET", "/me/contacts").size(), c.status == 429 ? 4u : 1u) << c.body;
    // The account starts without a verdict on its scope, and only the scope error gives it one.
    // Any other failure says nothing about what was granted, so the field stays unset.
    EXPECT_EQ(registered(a.id).contacts_scope_granted, c.error == "INSUFFICIENT_SCOPE" ? std::optional(false) : std::nullopt);
  }
}

// ---- Queue and worker -------------------------------------------------------------------

TEST_F(ContactsSync, RunOverTwoAccountsAndAnAccountRemovedMeanwhile) {
  auto g = gmail_account();
  auto o = outlook_account();
  // Its token is known to the fake but the account is never registered, so in the queue it stands
  // for an account removed before its turn.
  auto ghost = gmail_account("ghost@gmail.com");
  register_accounts({g, o});
  google.add_person(person("ann@x.co", "Ann"));
  graph.add_contact(graph_contact("ANN@x.co", "Ann Longer"));
  graph.add_contact(graph_contact("bo@x.co"));
  // The Gmail account is named twice and queued once, which gives the three accounts in the
  // started event.
  queue_contact_sync_accounts(app.handle(), {g.email, ghost.email, o.email, g.email});
  start_contacts_sync(app.handle());
  auto done = wait_final("contacts:sync_completed");
  // The missing account gets a completed event but no started one, and the run goes on to the next
  // account.
  EXPECT_EQ(sync_trace(), (std::vector<std::string>{
                              "sync_started", "sync_account_started me@gmail.com", "sync_account_progress me@gmail.com",
                              "sync_account_completed me@gmail.com", "sync_account_completed ghost@gmail.com account_not_found",
                              "sync_account_started me@outlook.com", "sync_account_progress me@outlook.com",
                              "sync_account_completed me@outlook.com", "sync_completed"}));
  EXPECT_EQ(events("contacts:sync_started")[0].dump(),
            R"({"accountEmails":["me@gmail.com","ghost@gmail.com","me@outlook.com"],"totalAccounts":3})");
  auto completed = events("contacts:sync_account_completed");
  EXPECT_EQ(completed[0].dump(),
            R"({"accountEmail":"me@gmail.com","error":null,"fetched":1,"index":0,"provider":"gmail","total":3})");
  // The provider is empty because it comes from the account record, and there is none. The account
  // still uses up its index, so the Outlook account has index 2.
  EXPECT_EQ(completed[1].dump(),
            R"({"accountEmail":"ghost@gmail.com","error":"account_not_found","fetched":0,"index":1,"provider":"","total":3})");
  EXPECT_EQ(completed[2]["index"], 2);
  EXPECT_EQ(events("contacts:sync_account_started")[1].dump(),
            R"({"accountEmail":"me@outlook.com","index":2,"provider":"outlook","total":3})");
  // The closing results list only accounts that were looked up successfully; the missing one
  // appears in its own event and not here.
  EXPECT_EQ(done["results"], Json::parse(R"([{"accountEmail":"me@gmail.com","provider":"gmail","fetched":1,"error":null},
      {"accountEmail":"me@outlook.com","provider":"outlook","fetched":2,"error":null}])"));
  auto store = load_contacts_state(app.handle());
  EXPECT_EQ(done["state"], contacts_state_to_json(store));
  ASSERT_EQ(store.contacts.size(), 2u);
  // Both servers hold the same address in different case, so the two cards become one contact with
  // two sources, and the longer name wins.
  EXPECT_EQ(store.contacts[0].name, "Ann Longer");
  EXPECT_EQ(store.contacts[0].sources.size(), 2u);
  // Checked right after the closing event: by then the worker must have cleared its flag and its
  // set of scheduled accounts, or the next request would not start a new run.
  EXPECT_FALSE(app.state.contacts_sync_running.load());
  EXPECT_TRUE(app.state.contacts_scheduled.snapshot().empty());

  // Again while idle: a new run; with nothing eligible it ends at once.
  app.shell.clear_events();
  ASSERT_TRUE(app.call("contacts_set_account_sync_enabled", Json{{"accountEmail", g.email}, {"enabled", false}}).ok);
  ASSERT_TRUE(app.call("contacts_set_account_sync_enabled", Json{{"accountEmail", o.email}, {"enabled", false}}).ok);
  EXPECT_TRUE(load_contacts_state(app.handle()).contacts.empty());  // switched off: its contacts leave at once
  // With both accounts switched off there is nothing to queue, yet the page still gets a started
  // and a completed event, so it is never left waiting.
  ASSERT_TRUE(app.call("contacts_sync_all").ok);
  auto empty = wait_final("contacts:sync_completed");
  EXPECT_EQ(events("contacts:sync_started")[0].dump(), R"({"accountEmails":[],"totalAccounts":0})");
  EXPECT_EQ(empty["results"], Json::array());
  // The marks left by the switch-off make a direct request end "disabled_during_sync".
  app.shell.clear_events();
  ASSERT_TRUE(app.call("contacts_enqueue_sync_account", Json{{"accountEmail", g.email}}).ok);
  wait_final("contacts:sync_completed");
  EXPECT_EQ(sync_trace(), (std::vector<std::string>{"sync_started", "sync_account_completed me@gmail.com disabled_during_sync",
                                                    "sync_completed"}));
  // The e-mail is matched with its exact case, so other capitals mean an unknown account.
  EXPECT_FALSE(app.call("contacts_enqueue_sync_account", Json{{"accountEmail", "ME@gmail.com"}}).ok);
}

TEST_F(ContactsSync, ChangesDuringAFetch) {
  auto a = gmail_account("a@gmail.com");
  auto b = outlook_account("b@outlook.com");
  register_accounts({a, b});
  google.add_person(person("ann@x.co", "Ann"));
  graph.add_contact(graph_contact("bo@x.co"));
  // Seed the store with a's contact, then re-sync while the page acts in the middle of a's page.
  ASSERT_TRUE(app.call("contacts_sync_account", Json{{"accountEmail", a.email}}).ok);

  // One scenario: the command given during the fetch, the events expected in order, the event that
  // closes the run and the state in which Ann is left.
  struct Step {
    std::string name;
    std::function<void()> during;  // runs while a's page is being served
    std::vector<std::string> trace;
    std::string final_event;
    std::string a_store_state;  // state of ann@x.co afterwards ("" when she is gone)
  };
  // Copies the command and its arguments into the returned function, since that runs later, when
  // the values passed in here are gone.
  auto cmd = [&](std::string c, Json args) { return [=, this] { ASSERT_TRUE(app.call(c, args).ok); }; };
  // Three outcomes. A state chosen during the fetch is kept by the save that follows. Switching
  // the account off ends it as "disabled_during_sync", removes its contact, and the other account
  // still runs. A cancel with an account waiting ends the run with sync_canceled, never starts
  // that account, and leaves Ann as stored. The progress event appears in all three because the
  // page itself is still delivered.
  const std::vector<Step> steps = {
      {"state set mid-fetch survives the save", cmd("contacts_set_state", {{"ids", {"ann@x.co"}}, {"state", "allowed"}}),
       {"sync_started", "sync_account_started a@gmail.com", "sync_account_progress a@gmail.com",
        "sync_account_completed a@gmail.com", "sync_account_started b@outlook.com", "sync_account_progress b@outlook.com",
        "sync_account_completed b@outlook.com", "sync_completed"},
       "contacts:sync_completed", "allowed"},
      {"switched off mid-fetch", cmd("contacts_set_account_sync_enabled", {{"accountEmail", a.email}, {"enabled", false}}),
       {"sync_started", "sync_account_started a@gmail.com", "sync_account_progress a@gmail.com",
        "sync_account_completed a@gmail.com disabled_during_sync", "sync_account_started b@outlook.com",
        "sync_account_progress b@outlook.com", "sync_account_completed b@outlook.com", "sync_completed"},
       "contacts:sync_completed", ""},
      {"cancel with b waiting", cmd("contacts_cancel_sync", Json::object()),
       {"sync_started", "sync_account_started a@gmail.com", "sync_account_progress a@gmail.com",
        "sync_account_completed a@gmail.com canceled", "sync_canceled"},
       "contacts:sync_canceled", "rules"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Brings every step to the same start whatever the one before left: the account on, Ann
    // fetched again after the switch-off took her out, and her state back on rules.
    ASSERT_TRUE(app.call("contacts_set_account_sync_enabled", Json{{"accountEmail", a.email}, {"enabled", true}}).ok);
    ASSERT_TRUE(app.call("contacts_sync_account", Json{{"accountEmail", a.email}}).ok);
    ASSERT_TRUE(app.call("contacts_set_state", Json{{"ids", {"ann@x.co"}}, {"state", "rules"}}).ok);
    // Has to follow the preparing calls, so that the trace and the wait see only the run under
    // test.
    app.shell.clear_events();
    // The command must be given only once, even if the page is asked for again.
    bool once = true;
    google.set_override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
      if (req.path.ends_with("/connections") && once) {
        once = false;
        s.during();
      }
      return std::nullopt;
    });
    ASSERT_TRUE(app.call("contacts_sync_all").ok);
    auto done = wait_final(s.final_event);
    // The hook refers to `once` and `s`, which belong to this round of the loop, so it is taken
    // out before they go.
    google.set_override(nullptr);
    EXPECT_EQ(sync_trace(), s.trace);
    auto store = load_contacts_state(app.handle());
    auto it = std::find_if(store.contacts.begin(), store.contacts.end(), [](auto& c) { return c.id == "ann@x.co"; });
    EXPECT_EQ(it == store.contacts.end() ? "" : std::string(state_text(it->state)), s.a_store_state);
    // The state sent with the closing event must be the one on disk, including a change made by
    // the page during the fetch.
    EXPECT_EQ(done["state"], contacts_state_to_json(store));
    // The fetch's own text stays in the results and on the account.
    if (s.name != "state set mid-fetch survives the save") {
      // Two texts describe one stop: the account's event says why it ended, while the fetch itself
      // reports "ABORTED" and that is what the account record keeps.
      EXPECT_EQ(done["results"][0]["error"], "ABORTED");
      EXPECT_EQ(registered(a.id).contacts_last_sync_error, "ABORTED");
    }
    // A cancel empties the queue, including the account that was still waiting, and the flag is
    // lowered again, or the next run would be cancelled from the start.
    EXPECT_TRUE(app.state.contacts_queue.snapshot().empty());
    EXPECT_FALSE(app.state.contacts_sync_cancel.load());
  }
}

TEST_F(ContactsSync, QueueGrowsDuringAFetchAndCancelOnTheLastAccount) {
  auto a = gmail_account("a@gmail.com");
  auto b = outlook_account("b@outlook.com");
  // contacts_sync_all passes over accounts that are switched off, so this one can enter the queue
  // only through the direct request inside the hook.
  b.contacts_sync_enabled = false;  // queued only when asked for directly
  register_accounts({a, b});
  google.add_person(person("ann@x.co"));
  // Both commands are given while the first account's page is being served. The direct request
  // appends to the running queue; the second finds its only eligible account already in the run
  // and adds nothing, hence the single appended event.
  google.set_override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.path.ends_with("/connections")) {
      EXPECT_TRUE(app.call("contacts_enqueue_sync_account", Json{{"accountEmail", b.email}}).ok);
      EXPECT_TRUE(app.call("contacts_sync_all").ok);  // nothing new: no event
    }
    return std::nullopt;
  });
  ASSERT_TRUE(app.call("contacts_sync_all").ok);
  auto done = wait_final("contacts:sync_completed");
  EXPECT_EQ(events("contacts:sync_queue_appended").size(), 1u);
  EXPECT_EQ(events("contacts:sync_queue_appended")[0]["totalAccounts"], 2);
  auto completed = events("contacts:sync_account_completed");
  ASSERT_EQ(completed.size(), 2u);
  // Each account's total is the length of the run when that account began: 1 for the first, 2 for
  // the one added later.
  EXPECT_EQ(completed[0]["total"], 1);  // the running account keeps its total
  EXPECT_EQ(completed[1].dump(),
            R"({"accountEmail":"b@outlook.com","error":"disabled","fetched":0,"index":1,"provider":"outlook","total":2})");

  // A cancel during the only account's fetch ends that account, and the run completes.
  app.shell.clear_events();
  google.set_override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
    // Sets the flag directly instead of giving the command, so only the worker's own reaction to
    // it is seen.
    if (req.path.ends_with("/connections")) app.state.contacts_sync_cancel.store(true);
    return std::nullopt;
  });
  ASSERT_TRUE(app.call("contacts_sync_all").ok);
  auto last = wait_final("contacts:sync_completed");
  // Nothing is waiting behind this account, so there is nothing left to cancel: the account ends
  // as canceled, but the run closes with sync_completed. With another account in the queue the
  // same flag ends in sync_canceled, as the test above shows.
  EXPECT_EQ(events("contacts:sync_account_completed")[0]["error"], "canceled");
  EXPECT_EQ(last["results"][0]["error"], "ABORTED");
  EXPECT_TRUE(events("contacts:sync_canceled").empty());
}

// The contact has no other source, so it must leave the store together with the account.
TEST_F(ContactsSync, RemovingAnAccountDropsItsSource) {
  auto a = gmail_account();
  register_accounts({a});
  google.add_person(person("ann@x.co"));
  ASSERT_TRUE(app.call("contacts_sync_account", Json{{"accountEmail", a.email}}).ok);
  ASSERT_EQ(load_contacts_state(app.handle()).contacts.size(), 1u);
  auto r = app.call("remove_account", Json{{"id", a.id}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(load_contacts_state(app.handle()).contacts.empty());
}

// The account is removed while the server still holds its contacts page: neither the worker
// nor the single-account command brings its contacts back afterwards.
TEST_F(ContactsSync, ARemovalWinsOverASyncStillRunning) {
  auto keep = gmail_account("keep@gmail.com");
  google.add_person(person("kept@x.co"));
  graph.add_contact(graph_contact("gone@x.co"));
  // The worker and the command save through separate calls, so the removal is tried against both.
  for (bool through_worker : {true, false}) {
    SCOPED_TRACE(through_worker ? "worker" : "contacts_sync_account");
    auto doomed = outlook_account("doomed@outlook.com");
    // Registered anew in each round, because the round before removed the second account.
    register_accounts({keep, doomed});
    // Stores one contact of an account that stays, so the end of the round can tell a precise
    // removal from an emptied store.
    ASSERT_TRUE(app.call("contacts_sync_account", Json{{"accountEmail", keep.email}}).ok);
    app.shell.clear_events();
    bool removed = false;
    graph.set_interceptor([&](const FakeRequest& req) -> std::optional<FakeResponse> {
      // The flag limits the removal to the first contacts request, and the check below uses it to
      // prove that the removal really took place during the fetch.
      if (req.path.find("/contacts") != std::string::npos && !removed) {
        removed = true;
        auto r = app.call("remove_account", Json{{"id", doomed.id}});
        EXPECT_TRUE(r.ok) << r.value;
      }
      return std::nullopt;  // the page is then served as usual
    });
    if (through_worker) {
      ASSERT_TRUE(app.call("contacts_sync_all").ok);
      wait_final("contacts:sync_completed");
      auto completed = events("contacts:sync_account_completed");
      ASSERT_EQ(completed.size(), 2u);
      // The account was found when its turn began, so this is not "account_not_found": the removal
      // leaves the same mark as a switch-off, and the worker sees it before it saves.
      EXPECT_EQ(completed[1]["error"], "disabled_during_sync");
    } else {
      (void)app.call("contacts_sync_account", Json{{"accountEmail", doomed.email}});
    }
    // The hook refers to `removed` and `doomed`, which end with this round.
    graph.set_interceptor(nullptr);
    EXPECT_TRUE(removed);
    auto store = load_contacts_state(app.handle());
    ASSERT_EQ(store.contacts.size(), 1u);
    EXPECT_EQ(store.contacts[0].id, "kept@x.co");
    // A mark left over would end a later sync of the same address as "disabled_during_sync", so
    // both ways have to clear it when they finish.
    EXPECT_TRUE(app.state.contacts_abandon.snapshot().empty());
  }
}

// Every "account:updated" carries the watcher's live status and its text, whoever sends it.
TEST_F(ContactsSync, AccountUpdatesCarryTheLiveStatus) {
  auto a = gmail_account();
  register_accounts({a});
  google.add_person(person("ann@x.co"));
  // The saved record still says "connected". Only the live status is set to an error here, so an
  // update built from the record alone would show the wrong one.
  record_account_status(app.state, a.id, "error", "Invalid credentials");
  ASSERT_TRUE(app.call("contacts_set_account_sync_enabled", Json{{"accountEmail", a.email}, {"enabled", false}}).ok);
  ASSERT_TRUE(app.call("contacts_set_account_sync_enabled", Json{{"accountEmail", a.email}, {"enabled", true}}).ok);
  ASSERT_TRUE(app.call("contacts_sync_account", Json{{"accountEmail", a.email}}).ok);
  auto updates = events("account:updated");
  // Two switches and one sync, each of which has to send at least one update.
  ASSERT_GE(updates.size(), 3u);
  for (auto& u : updates) {
    EXPECT_EQ(u["status"], "error") << u.dump();
    EXPECT_EQ(u["statusMessage"], "Invalid credentials") << u.dump();
    // The account's password field holds its refresh token, which must not be sent to the page.
    EXPECT_FALSE(u.contains("password"));
  }
}

}  // namespace
}  // namespace tovrand::test
