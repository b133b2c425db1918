// The Secret Service credential store, for real: these tests expect a session bus with an
// unlocked gnome-keyring (scripts/test.sh provides one), except the "no Secret Service"
// test, which runs a child process pointed at a bus that does not exist.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "app/dispatch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/secret_service_store.hpp"
#include "support/accounts_test_support.hpp"
#include "util/app_log.hpp"

extern char** environ;

using namespace tovrand;
using test::make_account;

namespace {

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

#define REQUIRE_SECRET_SERVICE()                                                                      \
  ASSERT_TRUE(have_session_bus()) << "run inside a D-Bus session with an unlocked keyring "         \
                                     "(scripts/test.sh, or dbus-run-session with gnome-keyring-daemon " \
                                     "--unlock)"

// An application over the real store.
struct RealStoreApp {
  RealStoreApp() {
    test::reset_account_globals();
    reset_app_log_for_tests();
    init_app_log_at(data.path());
    reset_app_handle_slot_for_tests();
    store_app_handle(handle());
  }
  ~RealStoreApp() {
    reset_app_handle_slot_for_tests();
    reset_app_log_for_tests();
    test::reset_account_globals();
  }
  AppHandle handle() { return AppHandle{&shell, &state}; }
  CommandResult call_sync(const std::string& name, Json args) {
    const CommandDef* def = command_table().find(name);
    if (!def || def->is_async) return std::unexpected(CommandError("no sync command " + name));
    if (auto st = check_args(*def, args); !st) return std::unexpected(CommandError(st.error()));
    CommandContext ctx{handle(), Args(std::move(args))};
    return def->sync_body(ctx);
  }
  test::ScopedAppDataDir data;
  SecretServiceStore store;
  AppState state;
  HeadlessShell shell{&store};
};

TEST(SecretServiceStore, ReadsWritesAndDeletesOneEntryPerUser) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceStore store;
  const std::string user = "roundtrip-" + std::to_string(::getpid());
  const std::string other = user + "-other";
  auto missing = store.read(kAppIdentifier, user);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(store.write(kAppIdentifier, user, "first \xE2\x9C\x93 {\"json\":1}"));
  ASSERT_TRUE(store.write(kAppIdentifier, other, "other"));
  ASSERT_TRUE(store.write(kAppIdentifier, user, "second"));
  EXPECT_EQ(store.read(kAppIdentifier, user).value(), "second");
  EXPECT_EQ(store.read(kAppIdentifier, other).value(), "other");
  EXPECT_FALSE(store.read("another.service", user).value()) << "entries are kept apart by service";

  ASSERT_TRUE(store.remove(kAppIdentifier, user));
  EXPECT_FALSE(store.read(kAppIdentifier, user).value());
  EXPECT_TRUE(store.remove(kAppIdentifier, user)) << "deleting a missing entry succeeds";
  EXPECT_EQ(store.read(kAppIdentifier, other).value(), "other");
  ASSERT_TRUE(store.remove(kAppIdentifier, other));
}

// Secrets saved in one run come back in the next from the keyring, never from the file.
TEST(SecretServiceStore, AccountSecretsSurviveARestart) {
  REQUIRE_SECRET_SERVICE();
  RealStoreApp app;
  ASSERT_TRUE(app.store.remove(kAppIdentifier, kAccountSecretsUser));
  Account g = make_account("g1", "gmail", "g@example.com");
  g.password = "1//refresh-token-g1";
  Account i = make_account("i1", "icloud", "i@icloud.com");
  i.password = "abcd-efgh-ijkl-mnop";
  load_accounts(app.handle());
  save_accounts(app.handle(), {g, i});

  auto entry = app.store.read(kAppIdentifier, kAccountSecretsUser);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(parse_json_strict(**entry).value(), Json::parse(R"({"g1":"1//refresh-token-g1","i1":"abcd-efgh-ijkl-mnop"})"));

  test::reset_account_globals();  // a new run: the cache starts empty
  auto loaded = load_accounts(app.handle());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].password, "1//refresh-token-g1");
  EXPECT_EQ(loaded[1].password, "abcd-efgh-ijkl-mnop");
  EXPECT_EQ(test::read_text(app.data.path() / "accounts.json").find("refresh-token"), std::string::npos);

  remove_account_secret(app.handle(), "g1");
  remove_account_secret(app.handle(), "i1");
  EXPECT_FALSE(app.store.read(kAppIdentifier, kAccountSecretsUser).value()) << "the last removal deletes the entry";
  EXPECT_TRUE(app.shell.events_named("keychain:unavailable").empty());
}

TEST(SecretServiceStore, ModelApiKeyHasItsOwnEntry) {
  REQUIRE_SECRET_SERVICE();
  RealStoreApp app;
  ASSERT_TRUE(app.call_sync("set_model_api_key", Json{{"apiKey", ""}}));
  EXPECT_EQ(app.call_sync("get_model_api_key", Json::object()).value(), Json(""));
  ASSERT_TRUE(app.call_sync("set_model_api_key", Json{{"apiKey", "  sk-ant-test-key  "}}));
  EXPECT_EQ(app.call_sync("get_model_api_key", Json::object()).value(), Json("  sk-ant-test-key  "));
  EXPECT_EQ(app.store.read(kAppIdentifier, "model-api-key").value(), "  sk-ant-test-key  ");
  ASSERT_TRUE(app.call_sync("set_model_api_key", Json{{"apiKey", " \t\xE3\x80\x80"}}));  // blank: deleted
  EXPECT_FALSE(app.store.read(kAppIdentifier, "model-api-key").value());
  EXPECT_EQ(app.call_sync("get_model_api_key", Json::object()).value(), Json(""));
}

// ---- no Secret Service at all -------------------------------------------------------

// Runs in a child process whose session bus address leads nowhere.
TEST(SecretServiceStoreChild, NoServiceBody) {
  if (!std::getenv("TOVRAND_SECRET_STORE_CHILD")) GTEST_SKIP() << "runs only as the child of NoSecretService";
  RealStoreApp app;
  auto r = app.store.read(kAppIdentifier, kAccountSecretsUser);
  ASSERT_FALSE(r);
  std::printf("STORE_ERROR=%s\n", r.error().c_str());
  EXPECT_TRUE(app.call_sync("get_model_api_key", Json::object()).error().value.get<std::string>().rfind(
                  "Secret Service read: ", 0) == 0);

  Account a = make_account("i1", "icloud", "i@icloud.com");
  a.password = "child-app-password";
  load_accounts(app.handle());
  save_accounts(app.handle(), {a});
  store_account_secret(app.handle(), "i2", "second-secret");
  remove_account_secret(app.handle(), "i1");

  EXPECT_EQ(app.shell.events_named("keychain:unavailable").size(), 1u);
  EXPECT_TRUE(keychain_unavailable());
  EXPECT_EQ(get_account_secret(app.handle(), "i2"), "second-secret") << "the run goes on from the cache";
  auto loaded = load_accounts(app.handle());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "") << "i1's secret was removed from the cache";
  auto log = test::app_log_text(app.data.path());
  EXPECT_EQ(test::count_log_lines(app.data.path(), "[tovrand:keychain] stage=hydrate status=unavailable err=Secret Service read: "), 1u)
      << log;
  EXPECT_EQ(log.find("child-app-password"), std::string::npos);
  EXPECT_EQ(test::read_text(app.data.path() / "accounts.json").find("child-app-password"), std::string::npos);
}

TEST(SecretServiceStore, NoSecretServiceGivesAClearErrorAndOneEvent) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SecretServiceStoreChild.NoServiceBody";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || kv.rfind("TOVRAND_SECRET_STORE_CHILD=", 0) == 0) continue;
    env.emplace_back(kv);
  }
  test::TempDir nowhere;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (nowhere.path() / "no-bus").string());
  env.push_back("TOVRAND_SECRET_STORE_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string output;
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) output.append(buf.data(), static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_NE(output.find("STORE_ERROR=Secret Service read: "), std::string::npos) << output;
}

}  // namespace
