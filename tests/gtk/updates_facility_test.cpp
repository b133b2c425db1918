// The Linux updater facility end to end: a helper process (a copy of this test program)
// installs a signed release from a loopback release storage; the downloaded file replaces
// the helper's executable and is started again with the helper's arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/app_state.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/fake_google.hpp"
#include "support/fake_http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "updates/updates.hpp"

using namespace tovrand;
using test::FakeHttpServer;
using test::FakeResponse;
using test::MinisignKey;

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

// Runs only inside the helper process that the test below starts.
TEST(UpdateFacility, HelperInstallsTheOffer) {
  if (std::string(env("TOVRAND_UPDATE_HELPER")).empty()) GTEST_SKIP() << "runs inside the helper only";
  Settings s;
  s.extra_ca_file = env("TOVRAND_UPDATE_HELPER_CA");
  s.release_base = env("TOVRAND_UPDATE_HELPER_BASE");
  s.updater_pubkey = env("TOVRAND_UPDATE_HELPER_KEY");
  set_settings(s);
  updates::set_running_version_for_tests("1.0.7");
  MemoryCredentialStore store;
  GtkShell shell(config::generated_context(s), &store);
  AppState state;
  state.available_update.with([](auto& u) { u = AvailableUpdate{"1.0.8", true}; });
  state.verified_manifest_timestamp.with([](auto& t) { t = std::atoll(env("TOVRAND_UPDATE_HELPER_SIGNED")); });
  auto r = test::block_on(updates::install_verified_update(AppHandle{&shell, &state}));
  // Reached only when the install failed: a successful one starts the new file instead.
  FAIL() << (r ? std::string("the install returned without a restart") : r.error());
}

TEST(UpdateFacility, TheDownloadReplacesTheExecutableAndIsStartedAgain) {
  test::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  auto helper = bin / "helper";
  std::filesystem::copy_file("/proc/self/exe", helper);
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  auto marker = dir.path() / "marker";
  const std::string installer = fmt::format("#!/bin/sh\necho \"restarted $*\" > '{}'\n", marker.string());

  auto key = MinisignKey::generate();
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::string feed;
  FakeHttpServer server(
      [&](const test::FakeRequest& r) {
        if (r.path == "/releases/latest/updater.json") return FakeResponse{200, feed};
        if (r.path == "/releases/latest/updater.json.sig")
          return FakeResponse{200, key.sign(feed, MinisignKey::comment_at(now, "updater.json"))};
        if (r.path == "/releases/v1.0.8/tovrand") {
          FakeResponse f{200, ""};
          f.chunks = {installer.substr(0, 12), installer.substr(12)};
          f.chunked = true;
          return f;
        }
        return FakeResponse{404, "none"};
      },
      FakeHttpServer::Tls{});
  feed = fmt::format(R"({{"version":"1.0.8","platforms":{{"linux-x86_64":{{"url":"{}/releases/v1.0.8/tovrand","signature":"{}"}}}}}})",
                     server.base_url(), key.sign(installer, MinisignKey::comment_at(now, "tovrand")));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TOVRAND_UPDATE_HELPER", "1", 1);
    ::setenv("TOVRAND_UPDATE_HELPER_CA", FakeHttpServer::ca_file().c_str(), 1);
    ::setenv("TOVRAND_UPDATE_HELPER_BASE", server.base_url().c_str(), 1);
    ::setenv("TOVRAND_UPDATE_HELPER_KEY", key.public_key_base64().c_str(), 1);
    ::setenv("TOVRAND_UPDATE_HELPER_SIGNED", std::to_string(now).c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::execl(helper.c_str(), helper.c_str(), "--gtest_filter=UpdateFacility.HelperInstallsTheOffer", "extra-arg",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the helper was not started again";
  EXPECT_EQ(test::read_text(marker), "restarted --gtest_filter=UpdateFacility.HelperInstallsTheOffer extra-arg\n");
  EXPECT_EQ(test::read_text(helper), installer);
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing else was left beside the executable.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin), {}), 1);
}
