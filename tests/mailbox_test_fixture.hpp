#pragma once
// The common ground of the mailbox command tests: a headless app with its data folder, the
// fake Google and Graph services in the settings, and accounts whose secrets the fakes accept.
#include <gtest/gtest.h>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

namespace tovrand::test {

class MailboxTest : public ::testing::Test {
 protected:
  MailboxTest() {
    saved_settings_ = settings();
    reset_secret_state_for_tests();
    google.install_settings();
    graph.use_in_settings();
  }
  ~MailboxTest() override {
    set_settings(saved_settings_);
    reset_secret_state_for_tests();
  }

  static Account account(std::string id, std::string provider, std::string email, std::string secret,
                         bool enabled = true) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.email = std::move(email);
    a.status = "connected";
    a.enabled = enabled;
    a.password = std::move(secret);
    return a;
  }
  Account gmail_account(std::string id, bool enabled = true) {
    std::string refresh = "1//rt-" + id;
    google.add_refresh_token(refresh);
    return account(id, "gmail", id + "@gmail.test", refresh, enabled);
  }
  Account outlook_account(std::string id, bool enabled = true) {
    std::string refresh = "rt-" + id;
    graph.add_refresh_token(refresh);
    return account(id, "outlook", id + "@outlook.test", refresh, enabled);
  }
  void register_accounts(const std::vector<Account>& accounts) { save_accounts(app.handle(), accounts); }

  // A Gmail access token cached for the account, accepted by the fake.
  void seed_gmail_token(const std::string& account_id, const std::string& token) {
    google.allow_access_token(token);
    app.state.gmail_tokens.with([&](auto& cache) {
      cache[account_id] = CachedToken{token, app_clock().wall_ms() + 3'600'000};
    });
  }

  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (auto& e : app.shell.events_named(name)) out.push_back(Json::parse(e.payload_json));
    return out;
  }
  std::vector<std::string> event_texts(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : app.shell.events_named(name)) out.push_back(e.payload_json);
    return out;
  }
  // Every event in the order sent, as "name payload".
  std::vector<std::string> event_log() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }

  HeadlessApp app;
  FakeGoogle google;
  FakeGraph graph;

 private:
  Settings saved_settings_;
};

}  // namespace tovrand::test
