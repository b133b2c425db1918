#include "unsubscribe/browser_run.hpp"

#include <mutex>

#include "unsubscribe/vetting.hpp"
#include "util/app_log.hpp"

namespace tovrand::unsub {

#ifdef TOVRAND_TEST_HOOKS
namespace {
std::mutex g_fake_mu;
FakeBrowserRun g_fake;
}  // namespace
void set_test_browser_run(FakeBrowserRun run) {
  std::lock_guard lk(g_fake_mu);
  g_fake = std::move(run);
}
#endif

Task<Status> run_unsubscribe_browser(AppHandle, std::string url, std::optional<std::string> fill_address,
                                     std::string, std::string, CancelHandle token) {
  auto vetting = vet_unsubscribe_url(url);
  auto vetted = co_await std::move(vetting);
  if (!vetted) {
    write_app_log(fmt::format("[tovrand:unsubscribe] stage=browser_blocked reason={}", vetted.error()));
    co_return std::unexpected(vetted.error());
  }
  if (vetted->addresses.empty()) co_return fail("Unsubscribe host resolved to no addresses");
#ifdef TOVRAND_TEST_HOOKS
  FakeBrowserRun fake;
  {
    std::lock_guard lk(g_fake_mu);
    fake = g_fake;
  }
  if (fake) {
    if (token.cancelled->load()) co_return fail("Cancelled");
    auto running = fake(url, fill_address, token);
    co_return co_await std::move(running);
  }
#endif
  (void)fill_address;
  (void)token;
  // No headless-browser package ships with this build.
  write_app_log(fmt::format("[tovrand:unsubscribe] stage=browser_unavailable err={}", kHelperNotBundled));
  co_return fail(std::string(kHelperNotBundled));
}

}  // namespace tovrand::unsub
