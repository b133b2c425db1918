#pragma once
// The headless-browser run of one unsubscribe link.
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "app/app.hpp"
#include "unsubscribe/attempts.hpp"

namespace tovrand::unsub {

inline constexpr std::string_view kHelperNotBundled =
    "Unsubscribe browser helper is not available in release builds: puppeteer is not bundled";

// How a browser run's reason is worded from the helper's answer and the proxy's refusals.
struct MappedReason {
  std::string reason;
  std::string navigation_url;
};
MappedReason map_proxy_refusal_reason(std::string reason, std::string navigation_url,
                                      const std::vector<std::string>& blocked);
std::string map_unverified_result_reason(std::string reason, const std::string& navigation_url,
                                         std::size_t blocked_count);
// Node.js: TOVRAND_NODE, /usr/bin/node, then PATH.
Result<std::string> find_node_runtime();
// The headless-browser package: TOVRAND_PUPPETEER_DIR when it names a folder and the helper
// script is part of the build; else the release-build text.
Result<std::string> resolve_unsubscribe_puppeteer_dir();
// The child's environment: the allowed variables of `env`, nothing else.
std::vector<std::string> filter_helper_environment(const std::vector<std::pair<std::string, std::string>>& env);

// Reads the helper's trace from `fd` to its end (and closes it), writing each line to the
// app log: lines longer than kMaxTraceLine bytes are cut, and at most kMaxTraceText bytes
// of lines are kept and logged.
inline constexpr std::size_t kMaxTraceLine = 16 * 1024;
inline constexpr std::size_t kMaxTraceText = 512 * 1024;
std::string read_trace_fd(int fd);

// Removes the run folders ("tovrand-unsub-*" of this user under `base`, by default the
// temporary folder) that no live run holds: those of a program that was killed. A link of
// that name is removed, never followed. Returns how many went.
std::size_t remove_stale_browser_run_folders(const std::filesystem::path& base);
std::size_t remove_stale_browser_run_folders();

Task<Status> run_unsubscribe_browser(AppHandle app, std::string url, std::optional<std::string> fill_address,
                                     std::string from, std::string subject, CancelHandle token);

// Tests only: a stand-in for the built-in helper script (empty: the built-in one), the
// built-in text itself, and the run's time limit.
void set_helper_script_for_tests(std::string text);
std::string_view helper_script_text_for_tests();
void set_helper_timeout_for_tests(std::chrono::milliseconds limit);

#ifdef TOVRAND_TEST_HOOKS
// Tests only: a browser run in place of the helper (the link has been vetted already).
using FakeBrowserRun = std::function<Task<Status>(std::string url, std::optional<std::string> fill, CancelHandle token)>;
void set_test_browser_run(FakeBrowserRun run);
// Tests only: the names the helper script may look up and their "public" addresses (payload
// "testHosts"), so that the script's own address check judges the same answers as the fake
// resolver gives the native side. A name not listed does not resolve in the script.
void set_helper_test_hosts(std::vector<std::pair<std::string, std::vector<std::string>>> hosts);
#endif

}  // namespace tovrand::unsub
