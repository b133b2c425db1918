// The subscription scan through the command: every account (disabled ones too), groups
// merged across accounts in the order the accounts ended, and a failing account.
#include <gtest/gtest.h>

#include "mailbox_test_fixture.hpp"
#include "mail/mail.hpp"
#include "mailbox/mailbox.hpp"
#include "support/growth.hpp"

namespace tovrand::test {
namespace {

// Checks the scan_subscriptions command and the merge of sender groups that it rests on. The Scan
// test fills the fake Gmail and Graph services, calls the command once, then reads both the reply
// and the events sent on the way. The account that ends first decides the merged group's sample
// and the order of its links, so the test holds the Gmail listing back. The SenderSummaryMerge
// test needs no app: it merges two lists into one result vector, first to measure growth and then
// to check the contents.
class Scan : public MailboxTest {};

TEST_F(Scan, OneListInTwoAccountsIsOneGroup) {
  // g1 is disabled and must still add its message. The refresh token of o-revoked is never given
  // to the fake Graph service, as outlook_account would do, so that account fails during the scan.
  register_accounts({gmail_account("g1", false), outlook_account("o1"),
                     account("o-revoked", "outlook", "gone@outlook.test", "rt-revoked")});
  FakeGmailMessage gm;
  gm.raw = rfc822({"From: News <news@example.com>", "To: g1@gmail.test", "Subject: gmail issue",
                   "List-Id: News <news.example.com>",
                   "List-Unsubscribe: <https://example.com/u/shared>, <https://example.com/u/gmail>"});
  std::string gid = google.add_message(gm);
  // The Gmail account ends last, so the Outlook account's group gives the samples.
  google.set_override([gid](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Only the listing is delayed; nullopt leaves other requests, such as the fetch of the
    // message, to the fake itself.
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
  // Outlook brings its own link and the shared one, then Gmail adds only the link not yet in the
  // list.
  EXPECT_EQ(g.at("unsubscribeLinks"),
            Json({"https://example.com/u/outlook", "https://example.com/u/shared", "https://example.com/u/gmail"}));

  std::vector<std::string> revoked;
  for (auto& e : events("scan:account"))
    if (e.at("accountId") == "o-revoked") revoked.push_back(e.at("status"));
  // A failing account still ends with "done", and it sends no account:status event.
  EXPECT_EQ(revoked, (std::vector<std::string>{"fetching", "done"}));
  EXPECT_NE(event_texts("scan:account").front().find(R"("message":"Scanning subscriptions for )"), std::string::npos);
  EXPECT_TRUE(events("account:status").empty());
  auto progress = event_texts("scan:progress");
  // Compared as text, because parsed JSON would hold 0.0 and 0 to be equal.
  EXPECT_EQ(progress.front(), R"({"fraction":0.0})");
  EXPECT_EQ(progress.back(), R"({"fraction":1.0})");
}

// Thousands of list ids with a long shared prefix, in two accounts: the merge is linear in the
// groups and their links, and keeps the first account's order and each link once.
TEST(SenderSummaryMerge, ManyGroupsAreLinear) {
  // The ids differ only in the digits after 4,096 equal characters, so comparing two of them has
  // to run through the whole prefix.
  const std::string prefix(4'096, 'p');
  auto account = [&](std::size_t n, std::string_view link) {
    std::vector<mail::SenderSummary> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].email = prefix + std::to_string(i);
      out[i].count = 1;
      out[i].unsubscribe_links = {"https://x.example/shared", std::string(link)};
    }
    return out;
  };
  auto ratio = growth_ratio(2'000, [&](std::size_t n) {
    auto a = account(n, "https://x.example/a");
    auto b = account(n, "https://x.example/b");
    return std::function<void()>([a, b, n] {
      std::vector<mail::SenderSummary> merged;
      mailbox::merge_sender_summaries(merged, a);
      mailbox::merge_sender_summaries(merged, b);
      ASSERT_EQ(merged.size(), n);
    });
  });
  EXPECT_LT(ratio, kLinearGrowthLimit);

  std::vector<mail::SenderSummary> merged;
  mailbox::merge_sender_summaries(merged, account(3, "https://x.example/a"));
  mailbox::merge_sender_summaries(merged, account(4, "https://x.example/b"));
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].email, prefix + "0");
  // Groups 0 to 2 are in both lists and count 1 + 1; group 3 is only in the second list and keeps
  // its 1.
  EXPECT_EQ(merged[0].count, 2u);
  EXPECT_EQ(merged[0].unsubscribe_links,
            (std::vector<std::string>{"https://x.example/shared", "https://x.example/a", "https://x.example/b"}));
  EXPECT_EQ(merged[3].count, 1u);
}

}  // namespace
}  // namespace tovrand::test
