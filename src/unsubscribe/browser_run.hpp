#pragma once
// The headless-browser run of one unsubscribe link.
#include <optional>
#include <string>

#include "app/app.hpp"
#include "unsubscribe/attempts.hpp"

namespace tovrand::unsub {

inline constexpr std::string_view kHelperNotBundled =
    "Unsubscribe browser helper is not available in release builds: puppeteer is not bundled";

Task<Status> run_unsubscribe_browser(AppHandle app, std::string url, std::optional<std::string> fill_address,
                                     std::string from, std::string subject, CancelHandle token);

#ifdef TOVRAND_TEST_HOOKS
// Tests only: a browser run in place of the helper (the link has been vetted already).
using FakeBrowserRun = std::function<Task<Status>(std::string url, std::optional<std::string> fill, CancelHandle token)>;
void set_test_browser_run(FakeBrowserRun run);
#endif

}  // namespace tovrand::unsub
