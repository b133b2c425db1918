/*
 * Puts settings aimed at two fake sign-in servers in place of the process-wide ones for the
 * object's lifetime, and restores the saved ones at the end. A test calls start to run a connect
 * command and get the URL it opened, then wait_event for the outcome. The secret and registry
 * resets run at both ends, so one test's account state does not reach the next.
 */
#include "support/fake_oauth_app.hpp"

#include <thread>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "util/clock.hpp"

namespace tovrand::test {

OAuthTestApp::OAuthTestApp() : saved_(settings()) {
  reset_secret_state_for_tests();
  reset_registry_state_for_tests();
  Settings s = saved_;
  google.apply(s);
  microsoft.apply(s);
  set_settings(s);
}

OAuthTestApp::~OAuthTestApp() {
  stop_watchers();
  set_clock(nullptr);
  set_settings(saved_);
  reset_secret_state_for_tests();
  reset_registry_state_for_tests();
}

std::string OAuthTestApp::start(const std::string& command) {
  // Counted before the call so that an earlier flow's URL is not returned: with 2 URLs already
  // opened, the answer is urls[2].
  std::size_t before = app.shell.opened_urls().size();
  auto reply = app.call(command);
  if (!reply.ok || !reply.value.is_null()) return {};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto urls = app.shell.opened_urls();
    if (urls.size() > before) return urls[before];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

std::optional<Json> OAuthTestApp::wait_event(const std::string& name, std::size_t n,
                                             std::chrono::milliseconds timeout) {
  if (!app.shell.wait_for_events(name, n, timeout)) return std::nullopt;
  auto evs = app.shell.events_named(name);
  return Json::parse(evs.at(n - 1).payload_json);
}

void OAuthTestApp::stop_watchers() {
  auto handles = app.state.watchers.with([](auto& table) {
    std::vector<TaskHandle> out;
    for (auto& [id, h] : table) out.push_back(h);
    table.clear();
    return out;
  });
  for (auto& h : handles) h.abort();
  // One 10 s deadline covers the whole list; it is not granted anew per handle.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& h : handles)
    while (!h.finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace tovrand::test
