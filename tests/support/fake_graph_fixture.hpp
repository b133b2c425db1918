#pragma once
// The common ground of the Outlook tests: a headless app with its data folder, the fake
// Graph in the settings, a manual clock, and a way to run a task to its end.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tovrand::test {

// Runs a task on the runtime and waits for its value.
template <class T>
T run_task(Task<T> task) {
  auto fut = asio::co_spawn(runtime(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task hung");
  return fut.get();
}

class GraphFixture : public ::testing::Test {
 protected:
  GraphFixture() {
    saved_settings_ = settings();
    reset_secret_state_for_tests();
    graph.use_in_settings();
    set_clock(clock);
  }
  ~GraphFixture() override {
    set_clock(nullptr);
    set_settings(saved_settings_);
    reset_secret_state_for_tests();
  }

  // An enabled Outlook account whose refresh token the fake accepts.
  Account outlook_account(const std::string& id = "acc-1", const std::string& refresh = "rt-1", bool rotate = false) {
    graph.add_refresh_token(refresh, rotate);
    Account a;
    a.id = id;
    a.provider = "outlook";
    a.email = "user@outlook.test";
    a.status = "connected";
    a.password = refresh;
    return a;
  }
  void register_accounts(const std::vector<Account>& accounts) { save_accounts(app.handle(), accounts); }
  std::vector<Account> registry() { return load_accounts(app.handle()); }

  // A token the fake accepts, put into the cache for the account.
  std::string seed_token(const std::string& account_id) {
    std::string t = graph.issue_access_token();
    app.state.outlook_tokens.with([&](auto& cache) {
      cache[account_id] = CachedToken{t, clock->wall_ms() + 3'600'000};
    });
    return t;
  }

  HeadlessApp app;
  FakeGraph graph;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

 private:
  Settings saved_settings_;
};

}  // namespace tovrand::test
