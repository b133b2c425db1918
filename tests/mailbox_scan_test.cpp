// The subscription scan through the command: every account (disabled ones too), groups
// merged across accounts in the order the accounts ended, and a failing account.
#include <gtest/gtest.h>

#include "mailbox_test_fixture.hpp"

namespace tovrand::test {
namespace {

class Scan : public MailboxTest {};

TEST_F(Scan, OneListInTwoAccountsIsOneGroup) {
  register_accounts({gmail_account("g1", false), outlook_account("o1"),
                     account("o-revoked", "outlook", "gone@outlook.test", "rt-revoked")});
  FakeGmailMessage gm;
  gm.raw = rfc822({"From: News <news@example.com>", "To: g1@gmail.test", "Subject: gmail issue",
                   "List-Id: News <news.example.com>",
                   "List-Unsubscribe: <https://example.com/u/shared>, <https://example.com/u/gmail>"});
  std::string gid = google.add_message(gm);
  // The Gmail account ends last, so the Outlook account's group gives the samples.
  google.set_override([gid](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path != "/gmail/v1/users/me/messages") return std::nullopt;
    auto answer = FakeResponse::json(200, fmt::format(R"({{"messages":[{{"id":"{}","threadId":"{}"}}]}})", gid, gid));
    answer.delay_ms = 300;
    return answer;
  });
  GraphMessage om;
  om.received_ms = app_clock().wall_ms() - 1000;
  om.raw = make_mime("News Outlook <news@example.com>", "o1@outlook.test", "outlook issue", "<o@example.com>",
                     "List-Id: <news.example.com>\r\nList-Unsubscribe: <https://example.com/u/outlook>, "
                     "<https://example.com/u/shared>\r\n");
  graph.add_message(om);

  auto r = app.call("scan_subscriptions", {{"days", 30}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u) << r.value;
  const Json& g = r.value[0];
  EXPECT_EQ(g.at("email"), "news.example.com");
  EXPECT_EQ(g.at("count"), 2);
  EXPECT_EQ(g.at("sampleSubject"), "outlook issue");
  EXPECT_EQ(g.at("unsubscribeLinks"),
            Json({"https://example.com/u/outlook", "https://example.com/u/shared", "https://example.com/u/gmail"}));

  std::vector<std::string> revoked;
  for (auto& e : events("scan:account"))
    if (e.at("accountId") == "o-revoked") revoked.push_back(e.at("status"));
  EXPECT_EQ(revoked, (std::vector<std::string>{"fetching", "done"}));
  EXPECT_NE(event_texts("scan:account").front().find(R"("message":"Scanning subscriptions for )"), std::string::npos);
  EXPECT_TRUE(events("account:status").empty());
  auto progress = event_texts("scan:progress");
  EXPECT_EQ(progress.front(), R"({"fraction":0.0})");
  EXPECT_EQ(progress.back(), R"({"fraction":1.0})");
}

}  // namespace
}  // namespace tovrand::test
