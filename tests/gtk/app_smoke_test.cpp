// Starts the real executable with an empty data folder and checks that it comes up.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

TEST(AppSmoke, StartsShowsItsWindowAndLogsStartup) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tovrand::test::TempDir data;
  std::string env_data = "XDG_DATA_HOME=" + data.path().string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_strings.emplace_back(*e);
  env_strings.push_back(env_data);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string app = TOVRAND_APP;
  char* argv[] = {app.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, app.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  auto log = data.path() / "com.brontavale.tovrand/logs/tovrand.log";
  bool logged = false, shown = false;
  for (int i = 0; i < 300 && !(logged && shown); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!logged && std::filesystem::exists(log))
      logged = tovrand::test::read_text(log).find("[tovrand:app] stage=startup version=runtime") != std::string::npos;
    if (!shown) shown = !run("xdotool search --onlyvisible --name '^Tovrand$' 2>/dev/null").empty();
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(shown);
  const char* art = std::getenv("TOVRAND_TEST_ARTIFACTS");
  std::filesystem::path dir = art && *art ? art : std::filesystem::path(TOVRAND_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // let the page load and render its root view
  run("import -window root '" + (dir / "app-smoke.png").string() + "' 2>/dev/null");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the app exited on its own";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}
