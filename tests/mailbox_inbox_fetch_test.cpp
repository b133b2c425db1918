// The inbox fetch across accounts: selection, three accounts at a time with the reply in
// accounts.json order, the per-account events and progress shares, token and download
// failures, against the fake Gmail and Graph services and a real Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "mailbox_test_fixture.hpp"
#include "support/dovecot.hpp"

namespace tovrand::test {
namespace {

class InboxFetch : public MailboxTest {
 protected:
  std::string add_gmail(const std::string& subject) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: Sender <sender@example.com>", "To: owner@example.com", "Subject: " + subject});
    return google.add_message(m);
  }
  std::string add_graph(const std::string& subject, const std::string& extra = "") {
    GraphMessage m;
    m.received_ms = app_clock().wall_ms() - 3'600'000;
    m.raw =
        make_mime("Sender <sender@example.com>", "user@outlook.test", subject, "<" + subject + "@example.com>", extra);
    return graph.add_message(m);
  }
  std::vector<double> fractions() {
    std::vector<double> out;
    for (auto& e : events("inbox:fetch:progress")) out.push_back(e.at("fraction").get<double>());
    return out;
  }
  std::vector<std::string> subjects(const Json& reply) {
    std::vector<std::string> out;
    for (auto& m : reply) out.push_back(m.at("subject").get<std::string>());
    return out;
  }
};

TEST_F(InboxFetch, NothingSelectedAnswersAnEmptyListBetweenZeroAndOne) {
  register_accounts({gmail_account("off", false)});
  Json none = Json(nullptr);
  for (Json ids : {none, Json::array(), Json::array({"off"}), Json::array({"nope"})}) {
    SCOPED_TRACE(ids.dump());
    app.shell.clear_events();
    Json args = {{"days", 7}};
    if (!ids.is_null()) args["accountIds"] = ids;
    auto r = app.call("fetch_inbox_messages", args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::array());
    EXPECT_EQ(event_texts("inbox:fetch:progress"),
              (std::vector<std::string>{R"({"fraction":0.0})", R"({"fraction":1.0})"}));
    EXPECT_TRUE(events("inbox:fetch:account").empty());
  }
  EXPECT_TRUE(google.requests().empty());
}

// Four accounts whose listings answer after different delays: the fourth starts only once one
// of the first three has ended, and the reply keeps the order of accounts.json.
TEST_F(InboxFetch, ThreeAccountsAtATimeAndTheReplyInRegistryOrder) {
  std::vector<Account> accounts;
  std::map<std::string, std::pair<std::string, int>> by_token;  // token -> message id, delay
  int delays[] = {900, 100, 600, 0};
  for (int i = 0; i < 4; ++i) {
    std::string id = fmt::format("g{}", i);
    accounts.push_back(gmail_account(id));
    seed_gmail_token(id, "tok-" + id);
    by_token["Bearer tok-" + id] = {add_gmail("subject " + id), delays[i]};
  }
  register_accounts(accounts);
  google.set_override([by_token](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path != "/gmail/v1/users/me/messages") return std::nullopt;
    auto [msg, delay] = by_token.at(r.header("Authorization"));
    FakeResponse answer =
        FakeResponse::json(200, fmt::format(R"({{"messages":[{{"id":"{}","threadId":"{}"}}]}})", msg, msg));
    answer.delay_ms = delay;
    return answer;
  });

  auto r = app.call("fetch_inbox_messages", {{"days", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(subjects(r.value), (std::vector<std::string>{"subject g0", "subject g1", "subject g2", "subject g3"}));

  std::vector<std::string> order;  // "g3 fetching", "g1 ok", ...
  for (auto& e : events("inbox:fetch:account"))
    order.push_back(e.at("accountId").get<std::string>() + " " + e.at("status").get<std::string>());
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  ASSERT_EQ(order.size(), 8u);
  EXPECT_LT(at("g1 ok"), at("g3 fetching"));  // g1 ends first and frees its place
  for (auto first_three : {"g0 fetching", "g1 fetching", "g2 fetching"}) EXPECT_LT(at(first_three), at("g1 ok"));
  EXPECT_LT(at("g3 ok"), at("g0 ok"));
}

TEST_F(InboxFetch, RejectedRefreshTokenMarksTheAccountForReauthorization) {
  Account a = account("g1", "gmail", "owner@gmail.test", "1//revoked");
  register_accounts({a});
  auto r = app.call("fetch_inbox_messages", {{"days", 7}, {"accountIds", {"g1"}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json::array());
  EXPECT_EQ(load_accounts(app.handle()).at(0).status, "needs_reauth");
  std::vector<std::string> log;
  for (auto& line : event_log())
    if (!line.starts_with("inbox:fetch:progress")) log.push_back(line);
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          R"(inbox:fetch:account {"accountId":"g1","count":0,"email":"owner@gmail.test","provider":"gmail","status":"fetching"})",
          R"(account:status {"id":"g1","status":"needs_reauth","message":"Re-authorization required"})",
          R"(inbox:fetch:account {"accountId":"g1","count":0,"email":"owner@gmail.test","error":"REFRESH_EXPIRED","provider":"gmail","status":"error"})"}));
}

// The second account's share is [0.5, 1]: 45 ids come in chunks of 20, 20 and 5.
TEST_F(InboxFetch, ProgressStaysInsideEachAccountsShare) {
  register_accounts({outlook_account("o1"), gmail_account("g1")});  // the Outlook inbox is empty
  for (int i = 0; i < 45; ++i) add_gmail(fmt::format("m{}", i));
  auto r = app.call("fetch_inbox_messages", {{"days", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.size(), 45u);
  auto f = fractions();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], 0.0);
  EXPECT_DOUBLE_EQ(f[1], 0.5 + 0.5 * 20 / 45);
  EXPECT_DOUBLE_EQ(f[2], 0.5 + 0.5 * 40 / 45);
  EXPECT_DOUBLE_EQ(f[3], 1.0);
  EXPECT_EQ(f[4], 1.0);
  auto outcomes = event_texts("inbox:fetch:account");
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(),
                      R"({"accountId":"o1","count":0,"email":"o1@outlook.test","listed":0,"provider":"outlook","status":"ok","windowTotal":0})"),
            outcomes.end());
}

// Every download refused: an error the page can show, not an empty inbox. One refused
// download among several only drops that message; a message without From is no failure.
TEST_F(InboxFetch, RefusedDownloadsFailTheAccountOnlyWhenNoneArrived) {
  register_accounts({gmail_account("g1"), outlook_account("o1")});
  for (int i = 0; i < 3; ++i) add_gmail(fmt::format("g{}", i));
  std::string refused = add_graph("o-refused");
  add_graph("o-kept");
  add_graph("o-without-from", "");
  GraphMessage nofrom;
  nofrom.received_ms = app_clock().wall_ms() - 1000;
  nofrom.raw = "To: user@outlook.test\r\nSubject: no from\r\n\r\nbody\r\n";
  graph.add_message(nofrom);
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.query.count("format") && r.query.at("format") == "raw")
      return FakeResponse::json(401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})");
    return std::nullopt;
  });
  graph.set_interceptor([refused](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.find(refused) != std::string::npos)
      return FakeResponse::json(404, R"({"error":{"code":"ErrorItemNotFound"}})");
    return std::nullopt;
  });

  auto r = app.call("fetch_inbox_messages", {{"days", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  auto got = subjects(r.value);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"o-kept", "o-without-from"}));
  auto outcomes = events("inbox:fetch:account");
  std::map<std::string, Json> last;
  for (auto& e : outcomes) last[e.at("accountId")] = e;
  EXPECT_EQ(last["g1"].at("status"), "error");
  EXPECT_EQ(
      last["g1"].at("error"),
      R"(Message fetch failed for all 3 messages: 401 Unauthorized: {"error":{"code":401,"status":"UNAUTHENTICATED"}})");
  EXPECT_EQ(last["o1"].at("status"), "ok");
  EXPECT_EQ(last["o1"].at("count"), 2);
}

TEST_F(InboxFetch, ICloudInboxThroughDovecotAndAnAccountWithoutPassword) {
  Dovecot dovecot;
  dovecot.use_in_settings();
  TestMessage m;
  m.subject = "from imap";
  m.message_id = "imap-1@example.com";
  dovecot.deliver({m.text()}, "INBOX", app_clock().wall_ms() / 1000 - 3600);
  register_accounts(
      {account("i0", "icloud", "nobody@icloud.test", ""), account("i1", "icloud", Dovecot::user, Dovecot::password)});

  auto r = app.call("fetch_inbox_messages", {{"days", 3}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].at("accountId"), "i1");
  EXPECT_EQ(r.value[0].at("messageId"), "<imap-1@example.com>");
  EXPECT_TRUE(r.value[0].contains("uid"));
  EXPECT_TRUE(r.value[0].contains("uidValidity"));
  std::map<std::string, Json> last;
  for (auto& e : events("inbox:fetch:account")) last[e.at("accountId")] = e;
  EXPECT_EQ(
      last["i0"].dump(),
      R"({"accountId":"i0","count":0,"email":"nobody@icloud.test","error":"No password stored for IMAP account","provider":"icloud","status":"error"})");
  EXPECT_EQ(last["i1"].at("status"), "ok");
  auto f = fractions();
  EXPECT_DOUBLE_EQ(*std::max_element(f.begin(), f.end() - 1), 1.0);  // the iCloud share ends at base + span
}

// A window larger than the fetch's cap: each provider keeps the newest 500 and its "ok"
// outcome says how many the window held, so the page can name what was left out.
TEST_F(InboxFetch, AWindowOverTheCapIsReadInPartAndSaysHowMuchItHeld) {
  Dovecot dovecot;
  dovecot.use_in_settings();
  constexpr int kWindow = 507;
  std::vector<std::string> texts;
  for (int i = 0; i < kWindow; ++i) {
    TestMessage m;
    m.subject = fmt::format("imap {}", i);
    m.message_id = fmt::format("imap-{}@example.com", i);
    texts.push_back(m.text());
    add_gmail(fmt::format("gmail {}", i));
    add_graph(fmt::format("graph-{}", i));
  }
  dovecot.deliver(texts, "INBOX", app_clock().wall_ms() / 1000 - 3600);
  register_accounts({gmail_account("g1"), outlook_account("o1"), account("i1", "icloud", Dovecot::user, Dovecot::password)});
  // The services as they are: Gmail's quota units per user, Graph's 4 requests in flight per
  // mailbox with a round trip held at the server.
  google.enforce_limits(true);
  graph.enforce_limits(true);
  graph.set_latency(std::chrono::milliseconds(10));

  auto r = app.call("fetch_inbox_messages", {{"days", 3}});
  ASSERT_TRUE(r.ok) << r.value;
  std::map<std::string, int> per_account;
  for (auto& m : r.value) per_account[m.at("accountId").get<std::string>()] += 1;
  std::map<std::string, Json> last;
  for (auto& e : events("inbox:fetch:account")) last[e.at("accountId")] = e;
  for (const char* id : {"g1", "o1", "i1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(per_account[id], 500);
    EXPECT_EQ(last[id].at("status"), "ok");
    EXPECT_EQ(last[id].at("count"), 500);
    EXPECT_EQ(last[id].at("listed"), 500);
    EXPECT_EQ(last[id].at("windowTotal"), kWindow);
    EXPECT_FALSE(last[id].contains("unreadable")) << last[id];
  }
  EXPECT_LE(graph.peak_in_flight(), 4u);
  EXPECT_EQ(graph.throttled(), 0u) << "the gate keeps within the mailbox's concurrency";
  EXPECT_EQ(google.units_spent(), 5.0 * (1 + 500));
  // The newest are the ones kept: the seven lowest sequence numbers are the ones left out.
  std::uint32_t lowest = UINT32_MAX;
  for (auto& m : r.value)
    if (m.at("accountId") == "i1") lowest = std::min(lowest, m.at("seq").get<std::uint32_t>());
  EXPECT_EQ(lowest, static_cast<std::uint32_t>(kWindow - 500 + 1));
}

// A download refused past its retries is named: the account's outcome counts what could not
// be read and why; a message deleted meanwhile (404) is only left out.
TEST_F(InboxFetch, MailRefusedPastTheRetriesIsCountedWithItsReason) {
  register_accounts({gmail_account("g1"), outlook_account("o1")});
  std::vector<std::string> gmail_ids, graph_ids;
  for (int i = 0; i < 4; ++i) {
    gmail_ids.push_back(add_gmail(fmt::format("g{}", i)));
    graph_ids.push_back(add_graph(fmt::format("o{}", i)));
  }
  const std::string refused_body = R"({"error":{"code":429,"message":"User-rate limit exceeded."}})";
  std::atomic<int> gmail_tries{0}, graph_tries{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with(gmail_ids[0])) return ++gmail_tries, FakeResponse::json(429, refused_body);
    if (r.path.ends_with(gmail_ids[1])) return FakeResponse::json(404, R"({"error":{"code":404}})");
    return std::nullopt;
  });
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Refused twice, then read: a refusal waited out loses nothing.
    if (r.path.find(graph_ids[2]) != std::string::npos && ++graph_tries <= 2) {
      FakeResponse busy{503, R"({"error":{"code":"ServiceUnavailable","message":"Try again."}})"};
      busy.headers.emplace_back("Retry-After", "0");
      return busy;
    }
    if (r.path.find(graph_ids[3]) != std::string::npos) return FakeResponse{500, "backend down"};
    return std::nullopt;
  });

  auto r = app.call("fetch_inbox_messages", {{"days", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  std::map<std::string, Json> last;
  for (auto& e : events("inbox:fetch:account")) last[e.at("accountId")] = e;
  EXPECT_EQ(last["g1"].at("status"), "ok");
  EXPECT_EQ(last["g1"].at("count"), 2);
  EXPECT_EQ(last["g1"].at("unreadable"), 1);
  EXPECT_EQ(last["g1"].at("unreadableReason"), "429 Too Many Requests: " + refused_body);
  EXPECT_EQ(gmail_tries.load(), 4) << "tried up to the bound";
  EXPECT_EQ(last["o1"].at("count"), 3);
  EXPECT_EQ(last["o1"].at("unreadable"), 1);
  EXPECT_EQ(last["o1"].at("unreadableReason"), "500 Internal Server Error: backend down");
  EXPECT_EQ(graph_tries.load(), 3);
}

}  // namespace
}  // namespace tovrand::test
