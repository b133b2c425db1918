// The contacts store file, its commands and the merge of fetched contacts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "contacts/store.hpp"
#include "support/growth.hpp"
#include "support/headless_app.hpp"
#include "support/unwritable.hpp"
#include "accounts/account.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace tovrand::test {
namespace {

using namespace tovrand::contacts;

// Checks the contacts store at three levels: the bytes and load rules of contacts.json, the page
// commands that change it, and the merge of fetched contacts into a plain list. Fixture tests put
// a file in the app's data directory, by hand or through the save, then compare what a load or a
// command answers with what is on disk. The merge tests work on a vector alone and need a clock
// only where they check times. The last test joins the levels by running a merge in one thread and
// a command in another. A failed read gives a marker text, so comparisons still print something
// useful.
std::string read_text(const std::filesystem::path& p) {
  auto r = read_whole_file(p);
  return r ? *r : std::string("<missing>");
}
// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the next line may already load the file. Binary mode keeps the bytes as given
// on every platform.
void write_text(const std::filesystem::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// The clock is installed through a free function and so outlives any one test; the destructor
// takes it out again while the members still exist. Installing it in the constructor's body means
// that `app` and `clock` are both built by then.
class ContactsStore : public ::testing::Test {
 protected:
  ContactsStore() { set_clock(clock); }
  ~ContactsStore() override { set_clock(nullptr); }
  std::filesystem::path file() const { return app.data_dir() / "contacts.json"; }

  HeadlessApp app;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'709'622'489'000);  // 2024-03-05T07:08:09Z
};

TEST_F(ContactsStore, LoadWithoutFileCreatesNothing) {
  auto r = app.call("contacts_load_cached");
  ASSERT_TRUE(r.ok) << r.value;
  // Both sides are parsed JSON, so this checks members and values but not their order in the text;
  // the byte-exact check is in the next test.
  EXPECT_EQ(r.value, Json::parse(R"({"prefs":{"defaultContactState":"rules"},"contacts":[]})"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// An absent photo leaves its member out rather than writing null, while an empty address list is
// still written as []. The account e-mail keeps its capitals, and the text ends at the closing
// brace with no newline after it.
TEST_F(ContactsStore, WrittenFileHasExactBytesAndNoPhotoMemberWhenAbsent) {
  ContactsState s;
  s.default_contact_state = ContactState::Blocked;
  // The values are positional and follow the declaration order of Contact: id, name, emails,
  // photo, state, sources, first seen, last synced. A member inserted in the middle of that type
  // shifts them all.
  s.contacts.push_back(Contact{"ann@x.co", "Ann", {"ann@x.co", "a2@x.co"}, std::nullopt, ContactState::Allowed,
                               {{SourceKind::Gmail, "Me@G.com"}}, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"});
  s.contacts.push_back(Contact{"bo@x.co", "", {}, "https://p/1", ContactState::Rules, {{SourceKind::Icloud, "i@x"}},
                               "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"});
  save_contacts_state(app.handle(), s);
  EXPECT_EQ(read_text(file()), R"({
  "prefs": {
    "defaultContactState": "blocked"
  },
  "contacts": [
    {
      "id": "ann@x.co",
      "name": "Ann",
      "emails": [
        "ann@x.co",
        "a2@x.co"
      ],
      "state": "allowed",
      "sources": [
        {
          "kind": "gmail",
          "account_email": "Me@G.com"
        }
      ],
      "firstSeenAt": "2024-03-05T07:08:09Z",
      "lastSyncedAt": "2024-03-05T07:08:09Z"
    },
    {
      "id": "bo@x.co",
      "name": "",
      "emails": [],
      "photo": "https://p/1",
      "state": "rules",
      "sources": [
        {
          "kind": "icloud",
          "account_email": "i@x"
        }
      ],
      "firstSeenAt": "2024-01-01T00:00:00Z",
      "lastSyncedAt": "2024-01-02T00:00:00Z"
    }
  ]
})");
  // The round trip must give back an equal state, so the absent photo and the empty name and
  // address list have to survive the load too.
  EXPECT_EQ(load_contacts_state(app.handle()), s);
}

TEST_F(ContactsStore, LegacyAndOptionalMembersAreFoldedIn) {
  // Only the inside of a contact object, without braces, so that each case can append its own
  // members. It has no emails, sources or state, which makes each contact case also check that
  // these may be missing.
  const std::string base = R"("id":"a@x","name":"","firstSeenAt":"t","lastSyncedAt":"t")";
  struct Case {
    std::string file;
    ContactState default_state;
    std::optional<ContactState> contact_state;  // of the one contact
  };
  // The newer member wins when it has a value, and null counts as absent. So alwaysAllowContacts
  // true with defaultContactState "blocked" gives Blocked, but false with null gives Rules. For a
  // contact, allowed false alone becomes Blocked, and allowed true beside state "rules" stays
  // Rules. Unknown members such as `extra` are passed over.
  const std::vector<Case> cases = {
      {R"({"prefs":{"alwaysAllowContacts":true}})", ContactState::Allowed, std::nullopt},
      {R"({"prefs":{"alwaysAllowContacts":false,"defaultContactState":null}})", ContactState::Rules, std::nullopt},
      {R"({"prefs":{"alwaysAllowContacts":true,"defaultContactState":"blocked"}})", ContactState::Blocked, std::nullopt},
      {R"({"contacts":[{)" + base + R"(,"allowed":false}]})", ContactState::Rules, ContactState::Blocked},
      {R"({"contacts":[{)" + base + R"(,"allowed":true,"state":"rules"}]})", ContactState::Rules, ContactState::Rules},
      {R"({"contacts":[{)" + base + R"(,"allowed":null,"state":null,"photo":null,"extra":[1]}]})", ContactState::Rules,
       ContactState::Rules},
  };
  for (auto& c : cases) {
    write_text(file(), c.file);
    auto s = load_contacts_state(app.handle());
    EXPECT_EQ(s.default_contact_state, c.default_state) << c.file;
    // The cases that test only prefs have no contact, so they carry no contact state and skip
    // these checks.
    if (c.contact_state) {
      ASSERT_EQ(s.contacts.size(), 1u) << c.file;
      EXPECT_EQ(s.contacts[0].state, *c.contact_state) << c.file;
      EXPECT_FALSE(s.contacts[0].photo) << c.file;
      EXPECT_TRUE(s.contacts[0].emails.empty() && s.contacts[0].sources.empty()) << c.file;
    }
  }
  // The next save writes only the members of today's shape.
  write_text(file(), R"({"prefs":{"alwaysAllowContacts":true},"contacts":[{)" + base + R"(,"allowed":false,"x":1}]})");
  // An empty id list matches no contact, yet the command still loads and saves the store. That
  // makes it a plain way to force the conversion of the old members.
  auto r = app.call("contacts_set_state", Json{{"ids", Json::array()}, {"state", "rules"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto text = read_text(file());
  EXPECT_EQ(text.find("alwaysAllowContacts"), std::string::npos);
  // The colon is part of the search because "allowed" is also a legitimate value here: the old
  // preference has just become defaultContactState "allowed".
  EXPECT_EQ(text.find("\"allowed\":"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_NE(text.find("\"defaultContactState\": \"allowed\""), std::string::npos);
  EXPECT_NE(text.find("\"state\": \"blocked\""), std::string::npos);
}

TEST_F(ContactsStore, OneBadContactEmptiesTheStoreAndTheFileIsMovedAsideAtSave) {
  // This contact is valid by itself, so an empty store in the loop below can come only from the
  // bad contact next to it.
  const std::string good = R"({"id":"a@x","name":"","firstSeenAt":"t","lastSyncedAt":"t","state":"allowed"})";
  // Each entry breaks one rule: a required member is missing, a state has the wrong case, a source
  // kind is unknown, sources is null, or a key appears twice. Note that null is accepted for photo
  // and state in the test above but not for sources.
  const std::vector<std::string> bad = {
      R"({"id":"b@x","name":"","lastSyncedAt":"t"})",                              // no firstSeenAt
      R"({"id":"b@x","name":"","firstSeenAt":"t","lastSyncedAt":"t","state":"Allowed"})",
      R"({"id":"b@x","name":"","firstSeenAt":"t","lastSyncedAt":"t","sources":[{"kind":"yahoo","account_email":"e"}]})",
      R"({"id":"b@x","name":"","firstSeenAt":"t","lastSyncedAt":"t","sources":null})",
      R"({"id":"b@x","id":"c@x","name":"","firstSeenAt":"t","lastSyncedAt":"t"})",
  };
  for (auto& b : bad) {
    write_text(file(), R"({"contacts":[)" + good + "," + b + "]}");
    // The comparison is with a whole default state: a bad contact is not skipped on its own, it
    // discards its good neighbour as well.
    EXPECT_EQ(load_contacts_state(app.handle()), ContactsState{}) << b;
  }
  const std::string kept = R"({"contacts":[)" + good + "] } x";  // trailing garbage
  write_text(file(), kept);
  EXPECT_TRUE(load_contacts_state(app.handle()).contacts.empty());
  // The command starts from the empty store that the unreadable file loads as, and its save would
  // overwrite that file. The old bytes must therefore be moved aside first, or the user's contacts
  // would be lost for good.
  auto r = app.call("contacts_set_default_state", Json{{"state", "allowed"}});
  ASSERT_TRUE(r.ok) << r.value;
  std::vector<std::string> aside;
  for (auto& e : std::filesystem::directory_iterator(app.data_dir()))
    if (e.path().filename().string().starts_with("contacts.json.corrupt-")) aside.push_back(read_text(e.path()));
  // Exactly one file aside shows that the loads before the command moved nothing; only the save
  // does.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], kept);
  EXPECT_EQ(load_contacts_state(app.handle()).default_contact_state, ContactState::Allowed);
}

TEST_F(ContactsStore, SetStateMatchesIdsExactlyAndRefusesOtherStateTexts) {
  ContactsState s;
  for (auto id : {"a@x", "b@x", "c@x"})
    s.contacts.push_back(Contact{id, "", {id}, {}, ContactState::Rules, {{SourceKind::Gmail, "g"}}, "t", "t"});
  save_contacts_state(app.handle(), s);

  // State texts are matched with their case, so "Blocked" is refused, and the error has to name
  // the offending argument.
  auto refused = app.call("contacts_set_state", Json{{"ids", {"a@x"}}, {"state", "Blocked"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("`state`"), std::string::npos) << refused.value;

  // The other-case id, the repeated id and the unknown id cause no error and change nothing more:
  // from five ids only the first and third contacts become blocked, and the second stays on rules.
  auto r = app.call("contacts_set_state", Json{{"ids", {"a@x", "A@X", "c@x", "a@x", "zz"}}, {"state", "blocked"}});
  ASSERT_TRUE(r.ok) << r.value;
  std::vector<std::string> states;
  for (auto& c : r.value["contacts"]) states.push_back(c["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"blocked", "rules", "blocked"}));
  EXPECT_EQ(r.value, contacts_state_to_json(load_contacts_state(app.handle())));

  // The default is moved away from "rules" first, so that the clear is seen to reset the
  // preference as well as the contacts.
  ASSERT_TRUE(app.call("contacts_set_default_state", Json{{"state", "blocked"}}).ok);
  auto cleared = app.call("contacts_clear");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, Json::parse(R"({"prefs":{"defaultContactState":"rules"},"contacts":[]})"));
  EXPECT_EQ(load_contacts_state(app.handle()), ContactsState{});
}

// ---- Merge ----------------------------------------------------------------------------

ContactSource gmail_src(std::string e = "me@g.com") { return {SourceKind::Gmail, std::move(e)}; }

// With contacts.json unwritable every store change is refused with the write's error and
// the file keeps the store it had; so does an account removal's step, which then answers.
TEST_F(ContactsStore, ChangesThatCannotBeSavedAreRefused) {
  // The account's e-mail equals the source of the stored contact. Switching its sync off or
  // removing it therefore has to take that contact out, which means a write of contacts.json that
  // can fail.
  Account acc;
  acc.id = "g";
  acc.provider = "gmail";
  acc.email = "me@gmail.com";
  acc.status = "connected";
  save_accounts(app.handle(), {acc});
  ASSERT_TRUE(update_contacts(app.handle(), [](ContactsState& s) {
    s.contacts.push_back(Contact{.id = "ann@x.co", .emails = {"ann@x.co"}, .sources = {{SourceKind::Gmail, "me@gmail.com"}}});
  }));
  const std::string before = read_text(file());
  const std::string head = "Could not save contacts.json: ";
  // The system may refuse the write with either of two error codes, so both of their texts are
  // accepted after the fixed head.
  auto refused = [&](const std::string& text) {
    return text == head + std::strerror(EPERM) || text == head + std::strerror(EACCES);
  };
  {
    Unwritable frozen(file());
    if (!frozen.only_this_path()) GTEST_SKIP() << "no way to make contacts.json alone unwritable here";
    // remove_account stands last because it really takes the account away, and the call before it
    // still names that account.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"contacts_set_state", {{"ids", {"ann@x.co"}}, {"state", "blocked"}}},
        {"contacts_set_default_state", {{"state", "allowed"}}},
        {"contacts_clear", Json::object()},
        {"contacts_set_account_sync_enabled", {{"accountEmail", "me@gmail.com"}, {"enabled", false}}},
        {"remove_account", {{"id", "g"}}},
    };
    for (const auto& [cmd, args] : calls) {
      auto r = app.call(cmd, args);
      EXPECT_FALSE(r.ok) << cmd;
      std::string text = r.value.get<std::string>();
      if (cmd == "remove_account") {
        // Here the removal itself has gone through and only the contacts step failed, so the
        // answer says both; its wording differs from `head` and needs its own check.
        EXPECT_TRUE(text.starts_with("The account was removed, but could not save contacts.json: ")) << text;
      } else {
        EXPECT_TRUE(refused(text)) << cmd << ": " << text;
      }
    }
  }
  EXPECT_EQ(read_text(file()), before);
  // A refused save must not leave its temporary file behind in the data directory either.
  for (auto& e : std::filesystem::directory_iterator(app.data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(ContactsMerge, AddressesAreTrimmedAndLowerCasedInFullUnicode) {
  std::vector<Contact> list;
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 are white space; U+0130 lower-cases to "i" and a
  // combining dot; capital sigma inside a word to the small sigma.
  merge_fetched_contacts(list, gmail_src(),
                         {{"Ann", {"\u3000 \u0130VY@X.CO\u00a0", "ivy@x.co", "i\u0307vy@x.co", " \t"}, {}},
                          {"", {"\u03a3OFIA@\u00c9COLE.FR"}, {}},
                          {"No address", {"  ", ""}, "https://p/none"}});
  // The third card has only blank addresses and is dropped, photo or not, since a contact's id is
  // its first usable address.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "i\u0307vy@x.co");
  // Four addresses go in and two come out: the third equals the first once lower-cased, and the
  // blank one is dropped. The order of first appearance is kept.
  EXPECT_EQ(list[0].emails, (std::vector<std::string>{"i\u0307vy@x.co", "ivy@x.co"}));
  EXPECT_EQ(list[1].id, "\u03c3ofia@\u00e9cole.fr");
}

TEST(ContactsMerge, NamesPhotosSourcesAndStatesAcrossFetches) {
  auto clock = std::make_shared<ManualClock>(1'709'622'489'000);
  set_clock(clock);
  std::vector<Contact> list;
  const ContactSource icloud{SourceKind::Icloud, "me@icloud.com"};
  merge_fetched_contacts(list, gmail_src(), {{"Ann", {"ann@x.co"}, "https://p/ann"}, {"Bob", {"bob@x.co"}, {}}});
  // One shared address is enough to join a card to a stored contact: the list stays at two, and
  // the card's second address is added to Ann.
  merge_fetched_contacts(list, icloud, {{"", {"ann@x.co", "ann2@x.co"}, "https://p/other"}});
  ASSERT_EQ(list.size(), 2u);
  // Set by hand as a user's choice would be; every later merge in this test has to leave it alone.
  list[0].state = ContactState::Blocked;
  EXPECT_EQ(list[0].first_seen_at, "2024-03-05T07:08:09Z");

  clock->advance(std::chrono::hours(1));
  // "Zoë Ann" is 8 bytes against "Ann"'s 3; "Åsa" (4 bytes) does not beat "Bob" with an
  // equal count of letters... but it is longer in bytes, so it wins; "Al" never does.
  merge_fetched_contacts(list, gmail_src(),
                         {{"Zo\u00eb Ann", {"ANN@x.co"}, "https://p/new"}, {"\u00c5sa", {"bob@x.co"}, {}},
                          {"Al", {"bob@x.co", "b2@x.co"}, "https://p/bob"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Zo\u00eb Ann");
  EXPECT_EQ(list[0].photo, "https://p/ann");  // a stored photo stays
  EXPECT_EQ(list[0].state, ContactState::Blocked);
  EXPECT_EQ(list[0].emails, (std::vector<std::string>{"ann@x.co", "ann2@x.co"}));
  EXPECT_EQ(list[0].sources, (std::vector<ContactSource>{icloud, gmail_src()}));  // merged source last
  EXPECT_EQ(list[0].first_seen_at, "2024-03-05T07:08:09Z");
  EXPECT_EQ(list[0].last_synced_at, "2024-03-05T08:08:09Z");
  EXPECT_EQ(list[1].name, "\u00c5sa");
  EXPECT_EQ(list[1].photo, "https://p/bob");  // taken when none was stored
  EXPECT_EQ(list[1].emails, (std::vector<std::string>{"bob@x.co", "b2@x.co"}));
  EXPECT_EQ(list[1].sources.size(), 1u);

  // The same fetch again changes nothing but the sync time.
  auto before = list;
  clock->advance(std::chrono::hours(1));
  // These cards leave out photos and second addresses that are stored. A merge only adds such
  // things, so their absence from a fetch must not remove them.
  merge_fetched_contacts(list, gmail_src(), {{"Zo\u00eb Ann", {"ann@x.co"}, {}}, {"Al", {"bob@x.co"}, {}}});
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].last_synced_at, "2024-03-05T09:08:09Z");
    // Putting the old time back lets the comparison of whole lists below cover all the other
    // fields at once.
    list[i].last_synced_at = before[i].last_synced_at;
  }
  EXPECT_EQ(list, before);

  // A case-different account e-mail is another source; an empty fetch drops what only this
  // account held, and another account keeps the shared contact with its state.
  merge_fetched_contacts(list, gmail_src("ME@g.com"), {{"", {"bob@x.co"}, {}}});
  EXPECT_EQ(list[1].sources.size(), 2u);
  // Ann loses this source but still has iCloud, and Bob is still held by the account written with
  // capitals, so both remain. A contact goes only when its last source does, as the removal below
  // shows for Ann.
  merge_fetched_contacts(list, gmail_src(), {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].sources, (std::vector<ContactSource>{icloud}));
  EXPECT_EQ(list[0].state, ContactState::Blocked);
  ContactsState st{list, ContactState::Rules};
  remove_account_contact_source(st, "", "me@icloud.com");  // any other provider text is iCloud
  ASSERT_EQ(st.contacts.size(), 1u);
  EXPECT_EQ(st.contacts[0].id, "bob@x.co");
  set_clock(nullptr);
}

TEST(ContactsMerge, TimeTextsAreUtcSecondsFromTheEpoch) {
  // A time before the epoch is clamped to it rather than written as a date in the year before.
  EXPECT_EQ(time_text(-5000), "1970-01-01T00:00:00Z");
  // Milliseconds are cut off, not rounded: 999 of them leave the seconds at 00. The day is a leap
  // day of a century year.
  EXPECT_EQ(time_text(951'782'400'999), "2000-02-29T00:00:00Z");
  EXPECT_EQ(time_text(4'102'444'799'000), "2099-12-31T23:59:59Z");
}

// Many contacts, and one card with many addresses, merge in linear time.
TEST(ContactsMerge, LinearInContactsAndAddresses) {
  // The outer function builds the input for size n, and the returned one does the work on a fresh
  // copy of `stored`, so that repeated runs start alike. The copy is linear itself and does not
  // hide a quadratic merge.
  auto many_contacts = growth_ratio(5'000, [](std::size_t n) {
    std::vector<Contact> stored;
    std::vector<FetchedContact> fetched;
    for (std::size_t i = 0; i < n; ++i) {
      stored.push_back(Contact{.id = fmt::format("p{}@x.co", i), .emails = {fmt::format("p{}@x.co", i)},
                               .sources = {gmail_src()}});
      fetched.push_back({"", {fmt::format("p{}@x.co", i), fmt::format("q{}@x.co", i)}, {}});
    }
    return std::function<void()>([stored, fetched, n] {
      auto list = stored;
      merge_fetched_contacts(list, gmail_src(), fetched);
      ASSERT_EQ(list.size(), n);
      EXPECT_EQ(list.back().emails.size(), 2u);
    });
  });
  EXPECT_LT(many_contacts, kLinearGrowthLimit);
  auto many_addresses = growth_ratio(5'000, [](std::size_t n) {
    std::vector<Contact> stored = {Contact{.id = "a0@x.co", .emails = {"a0@x.co"}, .sources = {gmail_src()}}};
    FetchedContact card{"", {}, {}};
    for (std::size_t i = 0; i < n; ++i) card.emails.push_back(fmt::format("a{}@x.co", i));
    return std::function<void()>([stored, card, n] {
      auto list = stored;
      // The card comes twice on purpose. The second time all n addresses are already stored, so
      // looking each one up by scanning the list would cost n times n steps.
      merge_fetched_contacts(list, gmail_src(), {card, card});
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].emails.size(), n);
    });
  });
  EXPECT_LT(many_addresses, kLinearGrowthLimit);
}

// A sync's merge holds the store lock only to read and to write: a page command made while
// the merge runs goes through at once, and the merge is then redone on its result, so
// neither change is lost. A merge that is no longer wanted writes nothing.
TEST_F(ContactsStore, PageCommandsDoNotWaitOnASyncMerge) {
  ASSERT_TRUE(update_contacts(app.handle(), [](ContactsState& s) {
    s.contacts.push_back(Contact{.id = "ann@x.co", .emails = {"ann@x.co"}, .sources = {gmail_src()}});
  }));
  std::promise<void> merging, page_done;
  auto page_done_f = page_done.get_future().share();
  // A plain int is enough: only the sync thread changes it, and it is read here after the join.
  int rounds = 0;
  std::thread sync([&] {
    auto saved = update_contacts_outside_lock(
        app.handle(),
        [&](ContactsState& s) {
          // Only the first round stops. The second must run straight through, since setting the
          // promise again would throw.
          if (++rounds == 1) {
            merging.set_value();
            page_done_f.wait();  // the page acts while this merge is in the middle
          }
          merge_fetched_contacts(s.contacts, gmail_src(), {{"Ann", {"ann@x.co"}, {}}, {"", {"bo@x.co"}, {}}});
        },
        [] { return true; });
    EXPECT_TRUE(saved && *saved);
  });
  merging.get_future().wait();
  auto page = std::async(std::launch::async, [&] {
    return app.call("contacts_set_state", Json{{"ids", {"ann@x.co"}}, {"state", "blocked"}});
  });
  // The wait is bounded so that a command stuck on the lock is reported as a failure instead of
  // hanging the test.
  const bool went_through = page.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Has to come before the join whatever the result was, because the sync thread is waiting for it
  // inside its merge.
  page_done.set_value();
  sync.join();
  EXPECT_TRUE(went_through) << "the page's command waited on the merge";
  auto r = page.get();
  ASSERT_TRUE(r.ok) << r.value;
  // The first merge was computed on a store that the command has since changed, so it is thrown
  // away and run once more on the new one. Hence Ann is both blocked and named, and the second
  // contact is there too.
  EXPECT_EQ(rounds, 2);
  auto store = read_contacts(app.handle());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->contacts.size(), 2u);
  EXPECT_EQ(store->contacts[0].state, ContactState::Blocked);
  EXPECT_EQ(store->contacts[0].name, "Ann");

  const std::string before = read_text(file());
  // The last callback says whether the merge is still wanted. A no is a normal outcome, a result
  // holding false and not an error, and the cleared list never reaches the file.
  EXPECT_EQ(update_contacts_outside_lock(
                app.handle(), [](ContactsState& s) { s.contacts.clear(); }, [] { return false; }),
            Result<bool>(false));
  EXPECT_EQ(read_text(file()), before);
}

}  // namespace
}  // namespace tovrand::test
