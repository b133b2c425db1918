/*
 * Checks how account secrets travel between accounts.json, the key store and the in-memory cache
 * that `load_accounts` fills. The scripted store records its operations and fails on request, so
 * the tests can assert what was not touched as well as the result. `reset_account_globals` plays
 * the part of a restart: the cache goes, while the store and the data directory stay. Failures are
 * followed through the log and the `keychain:unavailable` event.
 */
#include <gtest/gtest.h>

#include <thread>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "accounts/watchers.hpp"
#include "support/accounts_test_support.hpp"
#include "support/unwritable.hpp"

using namespace tovrand;
using test::make_account;

namespace {

// The one store entry that holds all secrets, as a JSON object from account id to secret. Older
// entries were kept one per account, under the bare id.
const std::string kEntry(kAccountSecretsUser);

class Secrets : public ::testing::Test {
 protected:
  AppHandle h() { return app.handle(); }
  void write_registry(const std::vector<Account>& list) { write_accounts_file(h(), list); }
  // A missing entry gives JSON null and a malformed one the string "unparsable", so a comparison
  // fails with a readable value instead of throwing.
  Json entry() {
    auto e = app.store.get(kEntry);
    return e ? parse_json_strict(*e).value_or(Json("unparsable")) : Json();
  }
  std::size_t keychain_events() { return app.shell.events_named("keychain:unavailable").size(); }
  std::size_t log_lines(std::string_view s) { return test::count_log_lines(app.data_dir(), s); }
  test::ScriptedStoreApp app;
};

TEST_F(Secrets, FirstRunWithNothingStoredWritesAndLogsNothing) {
  EXPECT_TRUE(load_accounts(h()).empty());
  EXPECT_EQ(app.store.ops(), (std::vector<std::string>{"read:account-secrets"}));
  EXPECT_EQ(test::app_log_text(app.data_dir()), "");
  // An empty result is cached like any other: the second load must not take "no secrets" for "not
  // loaded yet".
  load_accounts(h());
  EXPECT_EQ(app.store.count("read"), 1u) << "the store is read once per run";
}

TEST_F(Secrets, OlderPerAccountEntriesAreConsolidated) {
  write_registry({make_account("a", "gmail", "a@x.co"), make_account("b", "icloud", "b@x.co"),
                  make_account("c", "icloud", "c@x.co")});
  app.store.put("a", "tok-a");
  app.store.put("b", "pw-b");
  app.store.put("c", "");  // an empty older entry is neither moved nor deleted

  auto accounts = load_accounts(h());
  EXPECT_EQ(accounts[0].password, "tok-a");
  EXPECT_EQ(accounts[1].password, "pw-b");
  EXPECT_EQ(accounts[2].password, "");
  EXPECT_EQ(entry(), Json::parse(R"({"a":"tok-a","b":"pw-b"})"));
  EXPECT_FALSE(app.store.get("a"));
  EXPECT_FALSE(app.store.get("b"));
  // Compared with "" rather than tested for absence: the entry must still exist. The log's count
  // is therefore 2 for three accounts.
  EXPECT_EQ(app.store.get("c"), "");
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=migrate status=consolidated count=2"), 1u);

  // Once the consolidated entry exists, older entries are never read again.
  test::reset_account_globals();
  // Brings back an older entry with another value after a restart. The consolidated entry must
  // win, and the single recorded read proves that the older one was not even looked at.
  app.store.put("a", "stale");
  app.store.clear_ops();
  EXPECT_EQ(load_accounts(h())[0].password, "tok-a");
  EXPECT_EQ(app.store.ops(), (std::vector<std::string>{"read:account-secrets"}));
}

TEST_F(Secrets, MigrationStopsAtAFailedRead) {
  write_registry({make_account("a", "gmail", "a@x.co"), make_account("b", "gmail", "b@x.co"),
                  make_account("c", "gmail", "c@x.co")});
  app.store.put("a", "tok-a");
  app.store.put("c", "tok-c");
  // The failure sits in the middle: a has been read by then, c has not. Writing a partial entry
  // would hide b and c for good, since older entries are ignored once the consolidated one exists.
  // So nothing is written or removed, and a's token serves this run only.
  app.store.fail("read", "b", "locked collection");

  auto accounts = load_accounts(h());
  EXPECT_EQ(accounts[0].password, "tok-a");
  EXPECT_EQ(accounts[2].password, "");
  EXPECT_FALSE(app.store.get(kEntry));
  EXPECT_EQ(app.store.count("write"), 0u);
  EXPECT_EQ(app.store.count("remove"), 0u);
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=migrate-read status=unavailable err=locked collection"), 1u);
  EXPECT_EQ(log_lines("stage=migrate status=consolidated"), 0u);
  EXPECT_EQ(keychain_events(), 1u);
}

TEST_F(Secrets, MigrationCleanupFailureIsLoggedAndGoesOn) {
  write_registry({make_account("a", "gmail", "a@x.co"), make_account("b", "gmail", "b@x.co")});
  app.store.put("a", "tok-a");
  app.store.put("b", "tok-b");
  // Cleanup comes after the consolidated entry is written, so a leftover "a" costs nothing: it is
  // not read again. The loop still goes on to remove b, and no event is sent.
  app.store.fail("remove", "a", "denied");
  load_accounts(h());
  EXPECT_EQ(entry(), Json::parse(R"({"a":"tok-a","b":"tok-b"})"));
  EXPECT_FALSE(app.store.get("b"));
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=migrate-cleanup status=error err=denied"), 1u);
  EXPECT_EQ(log_lines("stage=migrate status=consolidated count=2"), 1u);
  EXPECT_EQ(keychain_events(), 0u);
}

TEST_F(Secrets, UnreadableEntryIsBackedUpBeforeItIsOverwritten) {
  app.store.put(kEntry, "not json at all");
  write_registry({make_account("a", "gmail", "a@x.co")});
  EXPECT_EQ(load_accounts(h())[0].password, "");
  // Bad content is not an unavailable store, so the user is not told that the keychain is missing.
  EXPECT_EQ(keychain_events(), 0u);

  std::string backup;
  // The backup's suffix is not known in advance, so its name is taken from the recorded write;
  // `substr(6)` cuts off the six characters of "write:".
  for (auto& op : app.store.ops())
    if (op.rfind("write:account-secrets.corrupt-", 0) == 0) backup = op.substr(6);
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(app.store.get(backup), "not json at all");
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=hydrate status=unreadable backup=" + backup), 1u);
  // The unreadable text may still contain secrets, so the log names the backup but must not quote
  // the content.
  EXPECT_EQ(test::app_log_text(app.data_dir()).find("not json"), std::string::npos);

  // The next starts find the same unreadable entry: it is not backed up again.
  for (int start = 0; start < 2; ++start) {
    test::reset_account_globals();
    load_accounts(h());
  }
  // The operations were not cleared between starts, so this counts the backups of all three loads
  // together.
  std::size_t backups = 0;
  for (auto& op : app.store.ops())
    if (op.rfind("write:account-secrets.corrupt-", 0) == 0) ++backups;
  EXPECT_EQ(backups, 1u);
  EXPECT_EQ(log_lines("stage=hydrate status=unreadable"), 1u);

  // The first real change replaces the unreadable entry. The cache was empty, so the new map holds
  // b alone.
  store_account_secret(h(), "b", "tok-b");
  EXPECT_EQ(entry(), Json::parse(R"({"b":"tok-b"})"));
}

TEST_F(Secrets, WritesOnlyWhenASecretChangesAndDeletesTheLast) {
  store_account_secret(h(), "a", "one");
  store_account_secret(h(), "a", "one");
  EXPECT_EQ(app.store.count("write"), 1u);
  store_account_secret(h(), "a", "two");
  store_account_secret(h(), "b", "bee");
  // One write for "one", none for its repeat, then one each for "two" and "bee": 3.
  EXPECT_EQ(app.store.count("write"), 3u);
  EXPECT_EQ(entry(), Json::parse(R"({"a":"two","b":"bee"})"));

  remove_account_secret(h(), "unknown");
  // Removing an id the cache does not hold changes nothing, so the store is not touched and the
  // sum stays 3.
  EXPECT_EQ(app.store.count("write") + app.store.count("remove"), 3u);
  remove_account_secret(h(), "a");
  EXPECT_EQ(entry(), Json::parse(R"({"b":"bee"})"));
  // With the last secret gone the entry itself is deleted, not rewritten as an empty object.
  remove_account_secret(h(), "b");
  EXPECT_FALSE(app.store.get(kEntry));
  EXPECT_EQ(app.store.count("remove"), 1u);

  EXPECT_TRUE(write_secret_cache(h(), {})) << "deleting an entry that is gone is no failure";
  EXPECT_EQ(keychain_events(), 0u);
}

// The event is sent during setup, before the page listens: the page gets it when it says
// it is ready, each time it does.
TEST_F(Secrets, UnavailableKeychainIsToldAgainWhenThePageIsReady) {
  app.store.fail("read", kEntry, "no keyring daemon");
  load_accounts(h());
  EXPECT_EQ(keychain_events(), 1u);
  frontend_ready(h());
  frontend_ready(h());
  auto events = app.shell.events_named("keychain:unavailable");
  // One event from the failed load and one for each of the two ready calls.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].payload_json, events[0].payload_json);
}

TEST_F(Secrets, AfterAWriteFailureTheStoreIsLeftAloneForTheRun) {
  app.store.put(kEntry, R"({"a":"tok-a"})");
  write_registry({make_account("a", "gmail", "a@x.co")});
  load_accounts(h());
  app.store.fail("write", kEntry, "no keyring daemon");

  store_account_secret(h(), "b", "tok-b");
  EXPECT_EQ(keychain_events(), 1u);
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=write status=unavailable err=no keyring daemon"), 1u);
  EXPECT_TRUE(keychain_unavailable());

  // Cleared so that the empty list below speaks only of the calls after the failure.
  app.store.clear_ops();
  store_account_secret(h(), "c", "tok-c");
  remove_account_secret(h(), "a");
  remove_account_secret(h(), "b");
  remove_account_secret(h(), "c");  // the last one: the entry is still not deleted
  EXPECT_TRUE(app.store.ops().empty());
  EXPECT_EQ(app.store.get(kEntry), R"({"a":"tok-a"})");
  EXPECT_EQ(keychain_events(), 1u);

  // The cache goes on working without the store, so a secret added now can be used until the run
  // ends.
  store_account_secret(h(), "d", "tok-d");
  EXPECT_EQ(get_account_secret(h(), "d"), "tok-d") << "new secrets still reach the records";
}

// Also the expected file text in the tests below, which compare it byte for byte.
const std::string kRegistryWithSecret =
    R"([{"id":"a","provider":"icloud","email":"a@x.co","status":"connected","password":"file-secret"}])";

// A secret found in accounts.json leaves the file only once the store holds it: a refused
// store write keeps it in the file.
TEST_F(Secrets, ASecretInTheFileStaysThereUntilTheStoreHoldsIt) {
  const auto path = app.data_dir() / "accounts.json";
  test::write_text(path, kRegistryWithSecret);
  app.store.fail("write", kEntry, "no keyring daemon");
  auto accounts = load_accounts(h());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].password, "file-secret");
  EXPECT_EQ(test::read_text(path), kRegistryWithSecret);
}

// Stored, but the file cannot be rewritten: the load still answers, and the log says so.
TEST_F(Secrets, AMigrationRewriteThatFailsIsLogged) {
  const auto path = app.data_dir() / "accounts.json";
  test::write_text(path, kRegistryWithSecret);
  test::Unwritable frozen(path);
  // If the file could still be written, the rewrite would succeed and the test would prove
  // nothing.
  if (!frozen.active()) GTEST_SKIP() << "no way to make accounts.json unwritable here";
  auto accounts = load_accounts(h());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].password, "file-secret");
  EXPECT_EQ(log_lines("[tovrand:accounts] stage=secret_migration status=deferred"), 1u);
  frozen.release();
  EXPECT_EQ(test::read_text(path), kRegistryWithSecret);
}

TEST_F(Secrets, HydrateFailureGivesAnEmptyCacheAndOneEvent) {
  app.store.fail("read", kEntry, "Object does not exist at path \"/org/freedesktop/secrets/collection/login\"");
  write_registry({make_account("a", "gmail", "a@x.co")});
  EXPECT_EQ(load_accounts(h())[0].password, "");
  store_account_secret(h(), "a", "tok");
  // After a failed read the empty cache does not mean an empty store. Writing {"a":"tok"} here
  // could replace secrets that were merely unreadable, so the store is left alone.
  EXPECT_EQ(app.store.count("write"), 0u);
  auto ev = app.shell.events_named("keychain:unavailable");
  ASSERT_EQ(ev.size(), 1u);
  // The page gets the fixed message; the store's own error text goes to the log.
  EXPECT_EQ(parse_json_strict(ev[0].payload_json).value(), Json({{"message", std::string(kKeychainUnavailableMessage)}}));
  EXPECT_EQ(kKeychainUnavailableMessage.size(), 175u);
  EXPECT_EQ(log_lines("[tovrand:keychain] stage=hydrate status=unavailable err=Object does not exist"), 1u);
}

TEST_F(Secrets, NoEventBeforeTheApplicationHandleIsStored) {
  // Without a stored handle there is nowhere to send an event, but both failures, the load's and
  // the direct report, are still logged.
  reset_app_handle_slot_for_tests();
  app.store.fail("read", kEntry, "down");
  load_accounts(h());
  report_keychain_unavailable("write", "again");
  EXPECT_EQ(keychain_events(), 0u);
  EXPECT_EQ(log_lines("status=unavailable"), 2u);
}

// Writes run outside the cache lock; a copy of the map that is older than one already
// written must never land last.
TEST_F(Secrets, ConcurrentStoresLeaveTheNewestMapInTheEntry) {
  // Loaded up front, so the threads race only on storing and not on the first read.
  load_accounts(h());
  // Slows each write to widen the gap between copying the map and landing it, where an older copy
  // could overtake a newer one.
  app.store.set_write_delay(std::chrono::microseconds(400));
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        // A spin barrier: no thread stores before all six have arrived, so the calls really
        // overlap.
        ++ready;
        while (ready.load() < 6) std::this_thread::yield();
        // The id is unique per round and thread, so every call changes the map and none is skipped
        // as unchanged.
        store_account_secret(h(), fmt::format("r{}-t{}", round, t), "s");
      });
    for (auto& t : threads) t.join();
    // Secrets add up over the rounds: 6 after the first, 120 after the twentieth. A stale map
    // landing last would lack at least one key.
    ASSERT_EQ(entry().size(), static_cast<std::size_t>((round + 1) * 6)) << "round " << round;
  }
}

}  // namespace
