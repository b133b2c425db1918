/*
 * Checks the account registry from outside: what its functions leave in accounts.json, in the
 * secret store, in the log and in the events sent to the page. Accounts go in either as a list
 * given to the writer or as raw JSON put straight into the file, and come back through
 * parse_accounts_file or load_accounts. Tests on the Registry fixture each work in their own app's
 * data folder, but settings and account globals belong to the process and are reset around every
 * test. Reader cases and list operations need no app and work on text and vectors alone. Many
 * tests count log lines or events across several calls, so the order of calls within a test is
 * part of what it checks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "util/clock.hpp"
#include "support/accounts_test_support.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;
using test::make_account;

namespace {

// The app is a member, so gtest builds a new one with the fixture for each test; it exists before
// SetUp and outlives TearDown, which lets both use process globals while it is alive.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests below expect exact counts of log lines and notices, so account state left in the
    // process by an earlier test must be gone before the first load.
    test::reset_account_globals();
    set_settings(test::loopback_only_settings());
  }
  void TearDown() override {
    // Default settings are put back so that later tests in the same process do not run under the
    // loopback-only ones.
    set_settings(Settings{});
    test::reset_account_globals();
  }
  std::filesystem::path file() const { return app.data_dir() / "accounts.json"; }
  // Goes past the registry's writer, so a test can store text the writer would not produce: broken
  // JSON, repeated ids, or a password inside the file.
  void write_file(const std::string& text) { test::write_text(file(), text); }
  std::string read_file() const { return test::read_text(file()); }
  test::HeadlessApp app;
};

// ---- writer -------------------------------------------------------------------------

TEST_F(Registry, FileLayoutIsExactAndNeverHoldsTheSecret) {
  Account full = make_account("a1", "gmail", "Ann@Example.com");
  full.enabled = false;
  // Set only to prove its absence: the expected text below has no password member for this record.
  full.password = "refresh-secret";
  full.auto_unsubscribe_enabled = true;
  full.mode = "learning";
  full.last_polled_at = 1700000000123ULL;
  // The largest unsigned 64-bit value, 2^64 - 1. A writer that passed it through a double would
  // round it to 18446744073709551616 and fail the text comparison.
  full.catchup_since_ms = 18446744073709551615ULL;
  full.contacts_sync_enabled = false;
  full.contacts_scope_granted = true;
  full.send_scope_granted = false;
  full.auto_reply_enabled = true;
  full.auto_reply_categories = std::vector<std::string>{"newsletters", "sales \"deals\""};
  full.auto_reply_template = "Thanks!\nBack soon.";
  // Zero is a value, not an absence: the member must be written as 0, while the second record,
  // which never sets it, has no such member.
  full.contacts_last_synced_at = 0;
  full.contacts_last_sync_error = "timeout";
  Account minimal = make_account("a2", "icloud", "bob@icloud.com");
  // An empty list is likewise different from no list, and is written as [] on one line.
  minimal.auto_reply_categories = std::vector<std::string>{};

  write_accounts_file(app.handle(), {full, minimal});
  // Compared as text rather than as parsed JSON, so member order, the two-space indent, the
  // escapes and the lack of a final newline are all fixed. The second record shows which members
  // are written even when nobody set them: enabled and contactsSyncEnabled. The other settings
  // appear only when they hold a value.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"a1\",\n"
      "    \"provider\": \"gmail\",\n"
      "    \"email\": \"Ann@Example.com\",\n"
      "    \"status\": \"connected\",\n"
      "    \"enabled\": false,\n"
      "    \"autoUnsubscribeEnabled\": true,\n"
      "    \"mode\": \"learning\",\n"
      "    \"lastPolledAt\": 1700000000123,\n"
      "    \"catchupSinceMs\": 18446744073709551615,\n"
      "    \"contactsSyncEnabled\": false,\n"
      "    \"contactsScopeGranted\": true,\n"
      "    \"sendScopeGranted\": false,\n"
      "    \"autoReplyEnabled\": true,\n"
      "    \"autoReplyCategories\": [\n"
      "      \"newsletters\",\n"
      "      \"sales \\\"deals\\\"\"\n"
      "    ],\n"
      "    \"autoReplyTemplate\": \"Thanks!\\nBack soon.\",\n"
      "    \"contactsLastSyncedAt\": 0,\n"
      "    \"contactsLastSyncError\": \"timeout\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"a2\",\n"
      "    \"provider\": \"icloud\",\n"
      "    \"email\": \"bob@icloud.com\",\n"
      "    \"status\": \"connected\",\n"
      "    \"enabled\": true,\n"
      "    \"contactsSyncEnabled\": true,\n"
      "    \"autoReplyCategories\": []\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_file(), expected);

  // An empty list replaces the two records just written instead of leaving the file alone, and no
  // temporary file stays behind.
  write_accounts_file(app.handle(), {});
  EXPECT_EQ(read_file(), "[]");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(Registry, CompactFormLeavesOutEmptyPasswordAndAbsentMembers) {
  Account a = make_account("x", "outlook", "o@live.com");
  EXPECT_EQ(serialize_account(a),
            R"({"id":"x","provider":"outlook","email":"o@live.com","status":"connected","enabled":true,"contactsSyncEnabled":true})");
  a.password = "s";
  // Searches for the member name and not the secret's text, so even an empty password member would
  // fail.
  EXPECT_EQ(serialize_account(without_secret(a)).find("password"), std::string::npos);
}

// ---- reader -------------------------------------------------------------------------

struct ReadCase {
  // Becomes the last part of the gtest name, so it may hold only letters, digits and underscores
  // and must be unique within the suite.
  const char* name;
  // A borrowed pointer: the text must live until the tests run, which literals and the kRecs
  // strings do.
  const char* text;
  bool readable;
};

// No fixture state is needed, because parse_accounts_file takes the text itself and touches no
// file.
class RegistryReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RegistryReader, AcceptsOrRefusesTheWholeFile) {
  auto r = parse_accounts_file(GetParam().text);
  // The verdict covers the whole text: one bad member in one record refuses everything. On a
  // mismatch the parser's own error is printed, or "read" when it accepted what it should have
  // refused.
  EXPECT_EQ(r.has_value(), GetParam().readable) << (r ? std::string("read") : r.error());
}

// The four members a record cannot do without, with neither braces nor a trailing comma, so
// whatever is added must begin with its own comma.
constexpr const char* kHead = R"("id":"a","provider":"gmail","email":"a@b.co","status":"connected")";
// Wraps the head and the extra members into a one-record array: REC(R"(,"mode":5)") gives
// [{"id":"a", ... ,"status":"connected","mode":5}].
#define REC(extra) "[{" + std::string(kHead) + extra + "}]"

// Holds the built strings for the life of the program, since ReadCase keeps only pointers into
// them. The cases below pick entries by index, so a new one belongs at the end; put in the middle,
// it would shift texts under the wrong names.
const std::string kRecs[] = {
    REC(""),
    REC(R"(,"future":{"x":1})"),
    REC(R"(,"mode":null,"lastPolledAt":null,"autoReplyCategories":null)"),
    REC(R"(,"enabled":null)"),
    REC(R"(,"contactsSyncEnabled":null)"),
    REC(R"(,"password":null)"),
    REC(R"(,"lastPolledAt":-1)"),
    REC(R"(,"lastPolledAt":1.0)"),
    REC(R"(,"lastPolledAt":1e3)"),
    REC(R"(,"lastPolledAt":"5")"),
    REC(R"(,"catchupSinceMs":18446744073709551616)"),
    REC(R"(,"mode":5)"),
    REC(R"(,"autoReplyCategories":["ok",1])"),
    REC(R"(,"enabled":true,"enabled":false)"),
    REC(R"(,"Enabled":"yes")"),
};

// Null stands for "absent" only in optional members; enabled, contactsSyncEnabled and password
// refuse it. Integers must be plain digits within 64 bits, so 1.0, 1e3, "5" and
// 18446744073709551616 (2^64) all fail. "Enabled" is just an unknown member, which is why its
// wrong type does no harm. A record may also be an array of values in fixed order: four are
// enough, three are not, and the too-long case has 19 where a record has 18 members, password
// included.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryReader,
    ::testing::Values(
        ReadCase{"minimal", kRecs[0].c_str(), true}, ReadCase{"unknown_member_skipped", kRecs[1].c_str(), true},
        ReadCase{"null_optionals", kRecs[2].c_str(), true}, ReadCase{"null_enabled", kRecs[3].c_str(), false},
        ReadCase{"null_contacts_sync", kRecs[4].c_str(), false}, ReadCase{"null_password", kRecs[5].c_str(), false},
        ReadCase{"negative_integer", kRecs[6].c_str(), false}, ReadCase{"fraction", kRecs[7].c_str(), false},
        ReadCase{"exponent", kRecs[8].c_str(), false}, ReadCase{"integer_as_string", kRecs[9].c_str(), false},
        ReadCase{"integer_over_u64", kRecs[10].c_str(), false}, ReadCase{"mode_not_string", kRecs[11].c_str(), false},
        ReadCase{"category_not_string", kRecs[12].c_str(), false},
        ReadCase{"duplicate_member", kRecs[13].c_str(), false},
        ReadCase{"names_are_case_sensitive", kRecs[14].c_str(), true},
        ReadCase{"missing_status", R"([{"id":"a","provider":"gmail","email":"a@b.co"}])", false},
        ReadCase{"empty_array", "  [ ]\n", true}, ReadCase{"not_an_array", R"({"id":"a"})", false},
        ReadCase{"trailing_text", "[] x", false}, ReadCase{"empty_text", "", false},
        ReadCase{"positional_four", R"([["a","gmail","a@b.co","connected"]])", true},
        ReadCase{"positional_three", R"([["a","gmail","a@b.co"]])", false},
        ReadCase{"positional_too_long",
                 R"([["a","gmail","e","s",true,"",null,null,null,null,true,null,null,null,null,null,null,null,1]])",
                 false},
        ReadCase{"positional_wrong_type", R"([["a","gmail","e","s","yes"]])", false},
        ReadCase{"not_utf8", "[{\"id\":\"\xff\",\"provider\":\"g\",\"email\":\"e\",\"status\":\"s\"}]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryReaderValues, DefaultsAndPositionalForm) {
  // Positions five to nine are enabled, password, autoUnsubscribeEnabled, mode and lastPolledAt.
  // The password sits in sixth place although the named layout never writes it. The values after
  // the ninth are left off and take their defaults.
  auto r = parse_accounts_file(R"([["a","gmail","a@b.co","connected",false,"pw",null,"live",7]])");
  ASSERT_TRUE(r) << r.error();
  const Account& a = r->at(0);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.mode, "live");
  EXPECT_EQ(a.last_polled_at, 7u);
  EXPECT_TRUE(a.contacts_sync_enabled);
  // Tests that no value is held, which is what the null in seventh place must give.
  EXPECT_FALSE(a.auto_unsubscribe_enabled);

  auto o = parse_accounts_file("[{" + std::string(kHead) + R"(,"future":1,"mode":null}])");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->at(0).enabled);
  EXPECT_TRUE(o->at(0).contacts_sync_enabled);
  EXPECT_EQ(o->at(0).password, "");
  EXPECT_FALSE(o->at(0).mode);
}

// ---- load_accounts ------------------------------------------------------------------

TEST_F(Registry, MissingFileReadsEmptyAndIsNotCreated) {
  // A missing file is the normal first start: an empty list, and reading must not create anything.
  EXPECT_TRUE(load_accounts(app.handle()).empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The user must learn why every account vanished: the file is kept aside as soon as it is
// found unreadable, and the page is told, also a page that starts listening later.
TEST_F(Registry, UnreadableFileIsSetAsideAtOnceAndThePageIsTold) {
  // The first record is good and the second lacks its status, so this also shows that a good
  // record is not rescued from a bad file.
  const std::string broken = "[{" + std::string(kHead) + "},{\"id\":\"b\",\"provider\":\"gmail\",\"email\":\"x@y.co\"}]";
  write_file(broken);
  auto accounts = load_accounts(app.handle());
  EXPECT_TRUE(accounts.empty());
  // Lists the folder anew at each call, so the same check serves before and after later loads and
  // saves.
  auto aside = [&] {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(app.data_dir()))
      if (e.path().filename().string().rfind("accounts.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(aside().size(), 1u);
  EXPECT_EQ(test::read_text(aside()[0]), broken);
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto notices = [&] { return app.shell.events_named("accounts:load_failed"); };
  ASSERT_EQ(notices().size(), 1u);
  // The name set aside has a changing suffix, so the expected sentence is built from the file
  // actually found.
  const std::string message = "accounts.json could not be read and was set aside as " +
                              aside()[0].filename().string() +
                              "; your accounts are not shown until you connect them again.";
  EXPECT_EQ(Json::parse(notices()[0].payload_json), Json({{"message", message}}));

  // Later reads find no file: no second notice, nothing more set aside.
  EXPECT_TRUE(load_accounts(app.handle()).empty());
  EXPECT_EQ(notices().size(), 1u);

  // The page at start (and after a reload) gets the notice it missed.
  ASSERT_TRUE(app.call("frontend_ready").ok);
  // The second call stands for a reload. Each call repeats the notice, so the count goes from 1 to
  // 3; the notice is not used up by being delivered once.
  ASSERT_TRUE(app.call("frontend_ready").ok);
  ASSERT_EQ(notices().size(), 3u);
  EXPECT_EQ(Json::parse(notices()[2].payload_json)["message"], message);

  // Starts from the empty list of the failed load. Saving it makes a fresh accounts.json and
  // leaves the set-aside copy alone.
  upsert_account(accounts, make_account("new", "icloud", "n@icloud.com"));
  save_accounts(app.handle(), accounts);
  auto now = load_accounts(app.handle());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, "new");
  EXPECT_EQ(aside().size(), 1u);
  EXPECT_EQ(test::count_log_lines(app.data_dir(), "[tovrand:accounts] stage=registry_corrupt status=moved_aside"), 1u);
}

// A file that cannot be set aside still holds the user's accounts: a save is refused with
// the system's words and the file stays as it was, until it can be set aside.
TEST_F(Registry, UnreadableFileThatCannotBeSetAsideIsNeverWrittenOver) {
  // The set-aside name ends in the wall time in milliseconds. Only a clock that stands still lets
  // the test know that name beforehand and block it.
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  // A failed ASSERT returns from the test at once; the destructor still runs then, so the manual
  // clock does not leak into later tests.
  struct Restore {
    ~Restore() { set_clock(nullptr); }
  } restore;
  const std::string broken = "[{" + std::string(kHead) + "},";
  write_file(broken);
  // The name the file would be set aside under is taken by a folder.
  auto blocker = app.data_dir() / ("accounts.json.corrupt-" + std::to_string(clock->wall_ms()));
  std::filesystem::create_directories(blocker);
  EXPECT_TRUE(load_accounts(app.handle()).empty());

  std::vector<Account> accounts{make_account("new", "icloud", "n@icloud.com")};
  // The save has to set the unreadable file aside first and meets the same folder, so it gives up
  // before writing.
  auto st = save_accounts(app.handle(), accounts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Could not save accounts.json: Is a directory");
  EXPECT_EQ(read_file(), broken);
  // The callback reports a change by returning true, so the refusal comes from the state of the
  // file and not from a lack of anything to save.
  auto changed = update_accounts(app.handle(), [](std::vector<Account>& list) {
    list.push_back(make_account("other", "icloud", "o@icloud.com"));
    return true;
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(read_file(), broken);

  // With the folder gone and the clock unmoved, the next save sets the file aside under the very
  // name that was blocked, which is why the old text is then read from that path.
  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(save_accounts(app.handle(), accounts));
  EXPECT_EQ(test::read_text(blocker), broken);
  ASSERT_EQ(load_accounts(app.handle()).size(), 1u);
}

TEST_F(Registry, InvalidModesAreCoercedAndLoggedOncePerRun) {
  // Mode names are case-sensitive, so "Live" is as invalid as "paused". Both become learning, not
  // live.
  write_file("[{" + std::string(kHead) + R"(,"mode":"Live"},)" +
             R"({"id":"b","provider":"icloud","email":"b@c.co","status":"connected","mode":"paused"},)" +
             R"({"id":"c","provider":"icloud","email":"c@c.co","status":"connected"}])");
  const std::string before = read_file();
  auto accounts = load_accounts(app.handle());
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].mode, "learning");
  EXPECT_EQ(accounts[1].mode, "learning");
  EXPECT_FALSE(accounts[2].mode) << "an absent mode stays absent";
  load_accounts(app.handle());
  // Two accounts have an invalid mode and the file is loaded twice, yet there is one line: the
  // limit is per run, not per account, and the first bad record, a, takes it.
  EXPECT_EQ(test::count_log_lines(app.data_dir(), "stage=invalid_mode"), 1u);
  EXPECT_EQ(test::count_log_lines(app.data_dir(),
                                  "[tovrand:accounts] stage=invalid_mode account=a mode=Live action=coerced_to_learning"),
            1u);
  EXPECT_EQ(read_file(), before) << "the file keeps the old text until the next save";
}

// Two records with one id: only the first can ever be changed, so the second is refused at
// load, told once, and gone from the file at the next save.
TEST_F(Registry, ARepeatedIdKeepsTheFirstRecord) {
  write_file(R"([{"id":"a","provider":"icloud","email":"first@c.co","status":"connected"},)"
             R"({"id":"b","provider":"icloud","email":"b@c.co","status":"connected"},)"
             R"({"id":"a","provider":"gmail","email":"second@g.co","status":"connected"}])");
  auto accounts = load_accounts(app.handle());
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].email, "first@c.co");
  EXPECT_EQ(accounts[1].id, "b");
  // The file still holds both records, so this load meets the repeat again and must stay silent
  // about it.
  load_accounts(app.handle());
  EXPECT_EQ(test::count_log_lines(app.data_dir(), "[tovrand:accounts] stage=duplicate_id account=a action=kept_first"),
            1u);
  save_accounts(app.handle(), accounts);
  EXPECT_EQ(read_file().find("second@g.co"), std::string::npos);
}

TEST_F(Registry, SecretInTheFileMovesToTheStoreAndWins) {
  auto& store = app.shell.memory_store();
  // All secrets share one store entry, a JSON object from account id to secret. Account a has a
  // secret in both places, b only in the store, and c in neither.
  ASSERT_TRUE(store.write(kAppIdentifier, kAccountSecretsUser, R"({"a":"old-secret","b":"store-only"})"));
  write_file("[{" + std::string(kHead) + R"(,"password":"file-secret"},)" +
             R"({"id":"b","provider":"icloud","email":"b@c.co","status":"connected"},)" +
             R"({"id":"c","provider":"icloud","email":"c@c.co","status":"connected"}])");

  auto accounts = load_accounts(app.handle());
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].password, "file-secret");
  EXPECT_EQ(accounts[1].password, "store-only");
  EXPECT_EQ(accounts[2].password, "");
  // Loading alone rewrites the file here, without any save, so the plain secret does not wait on
  // disk for the next change.
  EXPECT_EQ(read_file().find("password"), std::string::npos);
  EXPECT_EQ(read_file().find("file-secret"), std::string::npos);
  auto entry = store.read(kAppIdentifier, kAccountSecretsUser);
  ASSERT_TRUE(entry && *entry);
  // Compared as parsed JSON because only the content matters. Moving a's secret must also keep
  // b's, since both live in the same entry.
  EXPECT_EQ(parse_json_strict(**entry).value(), parse_json_strict(R"({"a":"file-secret","b":"store-only"})").value());
}

// ---- list operations ----------------------------------------------------------------

TEST(RegistryOps, EmailMatchFoldsAsciiOnly) {
  EXPECT_TRUE(emails_match("Ann@Example.COM", "ann@example.com"));
  // The two letters differ in their second UTF-8 byte, 89 against A9, outside ASCII, so they are
  // not folded together.
  EXPECT_FALSE(emails_match("\xC3\x89lise@x.fr", "\xC3\xA9lise@x.fr"));  // É and é
  EXPECT_FALSE(emails_match("ann@example.com", "ann@example.com "));

  std::vector<Account> list = {make_account("1", "gmail", "a@x.co"), make_account("2", "gmail", "Ann@Example.com"),
                               make_account("3", "gmail", "z@x.co")};
  // Matches on the email alone: an icloud record replaces a gmail one, in the same place in the
  // list and with the new id.
  upsert_account(list, make_account("new", "icloud", "ann@example.com"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, "new");
  upsert_account(list, make_account("4", "gmail", "\xC3\xA9@x.fr"));
  EXPECT_EQ(list.size(), 4u);
}

TEST(RegistryOps, CarryOverTakesSettingsOfTheSameProviderOnly) {
  // Nearly every field differs from the fresh record below, so each check can tell a carried value
  // from a kept one.
  Account old = make_account("old-id", "icloud", "Me@iCloud.com");
  old.status = "needs_reauth";
  old.enabled = false;
  old.last_polled_at = 1;
  old.catchup_since_ms = 2;
  old.auto_unsubscribe_enabled = false;
  old.mode = "learning";
  old.contacts_sync_enabled = false;
  old.auto_reply_enabled = true;
  old.auto_reply_categories = std::vector<std::string>{"x"};
  old.auto_reply_template = "t";
  old.contacts_last_synced_at = 9;
  old.contacts_scope_granted = false;

  Account fresh = make_account("new-id", "icloud", "me@icloud.com");
  fresh.password = "pw";
  fresh.contacts_scope_granted = true;
  // The gmail record has the same email and comes first, so the search must go on past it to the
  // one whose provider matches too; the email differs from that one only in case.
  carry_over_existing_account(fresh, {make_account("g", "gmail", "me@icloud.com"), old});
  EXPECT_EQ(fresh.id, "old-id");
  EXPECT_EQ(fresh.last_polled_at, 1u);
  EXPECT_EQ(fresh.catchup_since_ms, 2u);
  EXPECT_EQ(fresh.auto_unsubscribe_enabled, false);
  EXPECT_EQ(fresh.mode, "learning");
  EXPECT_FALSE(fresh.contacts_sync_enabled);
  EXPECT_EQ(fresh.auto_reply_template, "t");
  // Kept from the new record.
  EXPECT_EQ(fresh.email, "me@icloud.com");
  // Status, enabled, password and the granted scope come from the connection just made. Taking
  // them from the old record would leave a freshly connected account disabled and marked
  // needs_reauth.
  EXPECT_EQ(fresh.status, "connected");
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.password, "pw");
  EXPECT_EQ(fresh.contacts_scope_granted, true);
  // The old value was 9; the last sync time is not carried over, so the field stays unset.
  EXPECT_FALSE(fresh.contacts_last_synced_at);

  Account other = make_account("n2", "outlook", "me@icloud.com");
  carry_over_existing_account(other, {old});
  EXPECT_EQ(other.id, "n2");
}

TEST_F(Registry, OtherProviderIsRefusedWithDisplayNames) {
  save_accounts(app.handle(), {make_account("1", "gmail", "Me@Example.com"), make_account("2", "exchange", "x@y.co")});
  // The message repeats the email as typed here, not as stored, although the match ignores case.
  auto r = check_not_connected_as_other_provider(app.handle(), "me@example.com", "icloud");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "me@example.com is already connected as Gmail. Remove that account first if you want to reconnect it as "
            "iCloud.");
  // The same provider is allowed, or nobody could reconnect an existing account.
  EXPECT_TRUE(check_not_connected_as_other_provider(app.handle(), "ME@example.com", "gmail"));
  // A provider without a display name, here exchange, is shown by its stored name.
  EXPECT_EQ(check_not_connected_as_other_provider(app.handle(), "x@y.co", "outlook").error(),
            "x@y.co is already connected as exchange. Remove that account first if you want to reconnect it as "
            "Outlook.");
}

// ---- setters ------------------------------------------------------------------------

TEST_F(Registry, SetModeAllSkipsDisabledAndEmitsForEveryAccountOnlyOnChange) {
  Account a = make_account("a", "gmail", "a@x.co");
  Account b = make_account("b", "gmail", "b@x.co");
  b.enabled = false;
  b.mode = "live";
  Account c = make_account("c", "icloud", "c@x.co");
  c.mode = "learning";
  c.password = "pw-c";
  save_accounts(app.handle(), {a, b, c});

  // Only a changes: b is disabled and c is already in learning. Events still go out for all three
  // accounts, and the one for c must not carry its password.
  set_account_mode(app.handle(), "all", "learning");
  auto now = load_accounts(app.handle());
  EXPECT_EQ(now[0].mode, "learning");
  EXPECT_EQ(now[1].mode, "live");
  auto events = app.shell.events_named("account:updated");
  ASSERT_EQ(events.size(), 3u);
  for (auto& e : events) EXPECT_EQ(e.payload_json.find("pw-c"), std::string::npos);

  app.shell.clear_events();
  // Taken after the first change, so a rewrite with equal content would still show as a different
  // file.
  auto before = test::file_identity(file());
  set_account_mode(app.handle(), "all", "learning");
  set_account_mode(app.handle(), "unknown-id", "live");
  EXPECT_TRUE(app.shell.events().empty());
  EXPECT_EQ(test::file_identity(file()), before) << "nothing changed: nothing written";

  // Naming an account by id reaches it even when disabled; only "all" passes it over. Events were
  // cleared above, so the three counted next come from this call.
  set_account_mode(app.handle(), "b", "learning");  // a disabled account by id
  EXPECT_EQ(load_accounts(app.handle())[1].mode, "learning");
  EXPECT_EQ(app.shell.events_named("account:updated").size(), 3u);
}

TEST_F(Registry, CheckpointSettersWriteAsTheWatchersNeed) {
  save_accounts(app.handle(), {make_account("a", "gmail", "a@x.co")});
  set_catchup_since_ms(app.handle(), "a", 500);
  auto id = test::file_identity(file());
  set_catchup_since_ms(app.handle(), "a", 500);
  EXPECT_EQ(test::file_identity(file()), id) << "same checkpoint: no write";

  // Unlike the catch-up checkpoint, the poll time is written on each call, even when the value is
  // the same.
  set_last_polled_at(app.handle(), "a", 7);
  id = test::file_identity(file());
  set_last_polled_at(app.handle(), "a", 7);
  EXPECT_NE(test::file_identity(file()), id) << "same poll time: rewritten all the same";

  set_account_status(app.handle(), "a", "needs_reauth");
  auto a = load_accounts(app.handle()).at(0);
  EXPECT_EQ(a.status, "needs_reauth");
  EXPECT_EQ(a.catchup_since_ms, 500u);
  EXPECT_EQ(a.last_polled_at, 7u);
  // Checkpoint and status setters stay quiet: no event has gone out in the whole test.
  EXPECT_TRUE(app.shell.events().empty());
}

// A watcher saving its poll time while the user removes the account must never bring the
// account back: the registry lock spans each load-change-save.
TEST_F(Registry, WatcherCheckpointCannotResurrectARemovedAccount) {
  // The outcome depends on thread timing, so the race is run many times to give a lost lock a fair
  // chance to show.
  for (int round = 0; round < 20; ++round) {
    save_accounts(app.handle(), {make_account("keep", "gmail", "k@x.co"), make_account("gone", "gmail", "g@x.co")});
    std::atomic<bool> stop{false};
    std::vector<std::thread> watchers;
    for (int w = 0; w < 2; ++w)
      watchers.emplace_back([&] {
        // Because this setter writes even equal values, each pass over a listed account is a full
        // load-change-save. Once the account is gone, the call must leave the list as it is.
        for (std::uint64_t i = 1; !stop.load(); ++i) set_last_polled_at(app.handle(), "gone", i);
      });
    // Lets the watchers get going before the removal; the second sleep keeps them writing after
    // it, when a stale copy of the list would bring the account back.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    update_accounts(app.handle(), [](std::vector<Account>& list) {
      std::erase_if(list, [](const Account& a) { return a.id == "gone"; });
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    stop = true;
    // Joined before the check: the threads use stop by reference, and an ASSERT that returned
    // while they could still be joined would end the process.
    for (auto& t : watchers) t.join();
    auto now = load_accounts(app.handle());
    ASSERT_EQ(now.size(), 1u) << "round " << round;
    EXPECT_EQ(now[0].id, "keep");
  }
}

// ---- account_aliases.json -----------------------------------------------------------

TEST_F(Registry, AliasesKeepTheFirstEmailAndRemovedIds) {
  save_accounts(app.handle(), {make_account("a", "gmail", "first@x.co"), make_account("b", "gmail", "b@x.co")});
  // Renames a and drops b in one save. The alias file must keep a's first email and still know b.
  save_accounts(app.handle(), {make_account("a", "gmail", "renamed@x.co")});
  // A record with an empty id gets no alias, so only c is added.
  save_accounts(app.handle(), {make_account("c", "gmail", "c@x.co"), make_account("", "gmail", "noid@x.co")});
  Json aliases = read_account_aliases(app.handle());
  EXPECT_EQ(aliases, Json::parse(R"({"a":"first@x.co","b":"b@x.co","c":"c@x.co"})"));
  EXPECT_EQ(test::read_text(app.data_dir() / "account_aliases.json"),
            "{\n  \"a\": \"first@x.co\",\n  \"b\": \"b@x.co\",\n  \"c\": \"c@x.co\"\n}");

  // One value that is not a string makes the whole alias file read as an empty object, not as an
  // error.
  test::write_text(app.data_dir() / "account_aliases.json", R"({"a":1})");
  EXPECT_EQ(read_account_aliases(app.handle()), Json::object());
}

}  // namespace
