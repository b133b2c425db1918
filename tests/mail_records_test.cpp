// Message records: JSON forms, the provider builders, the scan grouping and the Message-ID helpers.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "mail/mail.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::mail;
using Strings = std::vector<std::string>;

namespace {

// The expected lists in these tests are not alphabetical, so comparing against this result checks
// the order in which the fields are written as well as which ones are present.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Shared by the Gmail, Outlook, iCloud and raw-scan tests, so a changed header here moves
// expectations in all four. The Sender repeats the From address in another case, the
// List-Unsubscribe header mixes a web and a mailto link, and the single blank line is where the
// iCloud test cuts header from body.
const char* kNewsletter =
    "From: =?utf-8?q?Caf=C3=A9_News?= <news@cafe.example>\r\n"
    "Sender: NEWS@cafe.example\r\n"
    "To: reader@example.com\r\n"
    "Cc: other@example.com\r\n"
    "Subject: =?ISO-8859-1?Q?Men=FC?= of the week\r\n"
    "Message-ID: <abc@cafe.example>\r\n"
    "In-Reply-To: <prev@cafe.example>\r\n"
    "List-Id: Cafe News <news.cafe.example>\r\n"
    "List-Post: <mailto:news@cafe.example>\r\n"
    "List-Unsubscribe: <https://cafe.example/u/1>, <mailto:leave@cafe.example>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "Precedence: list\r\n"
    "Authentication-Results: mx.google.com; dkim=pass header.d=cafe.example\r\n"
    "\r\n"
    "Hello reader.\r\n";

TEST(MailRecords, InboxMessageJsonOrderAndAbsentForms) {
  InboxMessage m;
  m.account_id = "acc";
  m.from = "a@b.c";
  m.subscription_score = -60;
  Json j = to_json(m);
  // Two kinds of missing value are fixed here: messageId and listId stay in the object as null,
  // while uid, threadId, sender, cc and the other unset fields leave no key at all. An empty link
  // list is written as [] rather than null.
  EXPECT_EQ(keys(j), (Strings{"accountId", "seq", "messageId", "isRead", "from", "to", "subject", "body",
                              "unsubscribeLinks", "listId", "subscriptionScore", "autoSubmitted", "bulk"}));
  EXPECT_TRUE(j["messageId"].is_null());
  EXPECT_TRUE(j["listId"].is_null());
  EXPECT_EQ(j["unsubscribeLinks"], Json::array());
  // Compared as text, so a negative score must come out as a signed number.
  EXPECT_EQ(dump_json(j["subscriptionScore"]), "-60");

  m.uid = 7;
  m.message_id = "<id@x>";
  m.thread_id = "t";
  m.sender = "s";
  m.cc = "c";
  m.one_click_unsubscribe_url = "https://x.com/o";
  m.list_id = "l";
  m.in_reply_to = "r";
  m.references = "f";
  // A false value is still written: inboundAuthenticated was missing from the first key list
  // because it was unset, not because it was false.
  m.inbound_authenticated = false;
  m.uid_validity = 9;
  m.internal_date_ms = 123;  // memory only
  m.list_post = "p";         // memory only
  EXPECT_EQ(keys(to_json(m)),
            (Strings{"accountId", "seq", "uid", "messageId", "threadId", "isRead", "from", "sender", "to", "cc",
                     "subject", "body", "unsubscribeLinks", "oneClickUnsubscribeUrl", "listId", "inReplyTo",
                     "references", "subscriptionScore", "autoSubmitted", "bulk", "inboundAuthenticated",
                     "uidValidity"}));
}

TEST(MailRecords, InboundMessageFromInboxMessage) {
  InboxMessage m;
  m.account_id = "acc";
  m.seq = 3;
  m.uid = 44;
  m.from = "a@b.c";
  m.is_read = true;
  m.subscription_score = 50;
  m.internal_date_ms = 1'700'000'000'000;
  m.list_post = "<mailto:l@x>";
  // The uidValidity in the output comes from this second argument, since m.uid_validity is never
  // set in this test.
  InboundMessage in = to_inbound_message(m, 12);
  Json j = to_json(in);
  // Unlike the InboxMessage form, an unset messageId or listId and an empty link list are left out
  // instead of being null or []. The read flag and the score are not carried over, though both are
  // set above, and internalDateMs now appears.
  EXPECT_EQ(keys(j), (Strings{"accountId", "seq", "uid", "uidValidity", "internalDateMs", "from", "subject", "to",
                              "body", "autoSubmitted", "bulk"}));
  EXPECT_EQ(j["uidValidity"], 12);
  EXPECT_EQ(j["internalDateMs"], 1'700'000'000'000ULL);

  m.unsubscribe_links = {"https://x.com/u"};
  m.message_id = "id";
  m.list_id = "l";
  m.thread_id = "t";
  m.sender = "s";
  m.cc = "c";
  m.one_click_unsubscribe_url = "https://x.com/o";
  m.in_reply_to = "r";
  m.references = "f";
  m.inbound_authenticated = true;
  // Without a validity argument the uidValidity key disappears even though uid is still written.
  // Here subject comes before to and cc, the reverse of the InboxMessage order.
  EXPECT_EQ(keys(to_json(to_inbound_message(m, std::nullopt))),
            (Strings{"accountId", "seq", "uid", "internalDateMs", "from", "sender", "subject", "to", "cc", "body",
                     "messageId", "threadId", "unsubscribeLinks", "oneClickUnsubscribeUrl", "listId", "inReplyTo",
                     "references", "autoSubmitted", "bulk", "inboundAuthenticated"}));
}

TEST(MailRecords, SummaryAndStatusJson) {
  SenderSummary s;
  s.email = "l.x.com";
  s.count = 2;
  s.delivery_kind = DeliveryKind::List;
  s.is_list_subscription = true;
  Json j = to_json(s);
  EXPECT_EQ(keys(j), (Strings{"email", "name", "domain", "sampleSubject", "sampleFrom", "sampleTo", "count",
                              "unsubscribeLinks", "deliveryKind", "isListSubscription"}));
  EXPECT_EQ(j["deliveryKind"], "list");
  // The listId key was missing from the list above while unset; once set, it keeps its letter
  // case.
  s.list_id = "L.x.com";
  EXPECT_EQ(to_json(s)["listId"], "L.x.com");

  // A status event keeps its message key as null when there is no text, unlike the optional fields
  // of a message. Comparing the dumped text also pins the key order.
  EXPECT_EQ(dump_json(to_json(AccountStatusEvent{"a1", AccountStatus::Connected, std::nullopt})),
            R"({"id":"a1","status":"connected","message":null})");
  EXPECT_EQ(dump_json(to_json(AccountStatusEvent{"a1", AccountStatus::NeedsReauth, "Re-authorization required"})),
            R"({"id":"a1","status":"needs_reauth","message":"Re-authorization required"})");
  std::vector<AccountStatusEvent> events = {{"a", AccountStatus::Error, "x"}};
  // The vector converts element by element through the JSON conversion of the event type, so the
  // status arrives as its text name.
  Json arr = events;
  EXPECT_EQ(arr[0]["status"], "error");
}

TEST(MailBuilders, Gmail) {
  // Settings are shared by the whole process, so the test starts from default ones instead of
  // whatever is set at that point.
  set_settings(Settings{});
  auto m = build_gmail_message("acc", "g1", std::string("th1"), std::string_view(" 42 "),
                               std::vector<std::string>{"INBOX", "UNREAD"}, kNewsletter);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "acc");
  EXPECT_EQ(m->seq, 0u);
  EXPECT_EQ(m->uid, std::nullopt);
  EXPECT_EQ(m->message_id, "g1");
  EXPECT_EQ(m->thread_id, "th1");
  EXPECT_FALSE(m->is_read);
  EXPECT_EQ(m->internal_date_ms, 42u);
  EXPECT_EQ(m->from, "Café News <news@cafe.example>");
  // Sender is kept although its address equals the From address apart from case: the From value
  // also carries a display name, so the two whole values differ. SenderComparedInUnicodeLowerCase
  // below shows the case where they match and sender is dropped.
  EXPECT_EQ(m->sender, "NEWS@cafe.example");
  EXPECT_EQ(m->to, "reader@example.com");
  EXPECT_EQ(m->cc, "other@example.com");
  EXPECT_EQ(m->subject, "Menü of the week");
  EXPECT_EQ(m->body, "Hello reader.");
  // The mailto link of the same header is not collected.
  EXPECT_EQ(m->unsubscribe_links, (Strings{"https://cafe.example/u/1"}));
  EXPECT_EQ(m->one_click_unsubscribe_url, "https://cafe.example/u/1");
  // Just the part inside the angle brackets is kept; the "Cafe News" phrase is dropped.
  EXPECT_EQ(m->list_id, "news.cafe.example");
  EXPECT_EQ(m->in_reply_to, "<prev@cafe.example>");
  EXPECT_EQ(m->references, std::nullopt);
  EXPECT_EQ(m->subscription_score, 120);
  EXPECT_FALSE(m->auto_submitted);
  EXPECT_TRUE(m->bulk);
  // The same Authentication-Results header, naming mx.google.com, gives false in the Outlook and
  // iCloud tests, so the result depends on which provider builds the record.
  EXPECT_EQ(m->inbound_authenticated, true);
  // The newsletter does have a List-Post header, but the Gmail record leaves the field unset; the
  // iCloud builder fills it.
  EXPECT_EQ(m->list_post, std::nullopt);

  // No label list reads as read; "unread" in lower case is not the label.
  EXPECT_TRUE(build_gmail_message("acc", "g1", std::nullopt, std::nullopt, std::nullopt, kNewsletter)->is_read);
  EXPECT_TRUE(build_gmail_message("acc", "g1", std::nullopt, std::nullopt, std::vector<std::string>{"unread"},
                                  kNewsletter)
                  ->is_read);
  // No From, or a From that decodes to nothing: no record.
  EXPECT_FALSE(build_gmail_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, "To: a@b.c\r\n\r\nx"));
  EXPECT_FALSE(build_gmail_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, "From:  \r\n\r\nx"));
}

TEST(MailBuilders, GmailInternalDate) {
  EXPECT_EQ(parse_gmail_internal_date(" 42 "), 42u);
  EXPECT_EQ(parse_gmail_internal_date("+5"), 5u);
  EXPECT_EQ(parse_gmail_internal_date("18446744073709551615"), UINT64_MAX);
  // Refused are a minus sign, a plus without digits, empty text, trailing letters and numbers too
  // large for 64 bits. The last entry is UINT64_MAX plus one, which would wrap to 0 if overflow
  // went unchecked.
  for (const char* bad : {"-5", "+", "", "12a", "1234567890123456789012345", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_gmail_internal_date(bad), std::nullopt);
  }
}

TEST(MailBuilders, Outlook) {
  std::string raw = std::string(kNewsletter);
  auto m = build_outlook_message(raw, "graph-id", true, 1'709'634'030'000, "acc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "graph-id");
  EXPECT_TRUE(m->is_read);
  EXPECT_EQ(m->internal_date_ms, 1'709'634'030'000u);
  EXPECT_EQ(m->thread_id, std::nullopt);
  EXPECT_EQ(m->inbound_authenticated, false);  // no compauth, no AuthAs header
  // A Graph error document is not a message.
  EXPECT_FALSE(build_outlook_message(R"({"error":{"code":"ErrorItemNotFound"}})", "x", false, std::nullopt, "acc"));
}

TEST(MailBuilders, Icloud) {
  std::string_view all = kNewsletter;
  // The 4 steps past the blank line, so the header section keeps its closing empty line and the
  // body section starts at "Hello reader."
  std::size_t split = all.find("\r\n\r\n") + 4;
  ImapFetchedMessage f;
  f.seq = 5;
  f.uid = 77;
  f.seen = true;
  f.internal_date_ms = 1000;
  f.header_section = all.substr(0, split);
  f.body_section = all.substr(split);
  auto m = build_icloud_message("acc", f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 5u);
  EXPECT_EQ(m->uid, 77u);
  // The fetched record is given no validity here and the builder leaves the field unset.
  EXPECT_EQ(m->uid_validity, std::nullopt);
  EXPECT_TRUE(m->is_read);
  // Here the id comes from the header, angle brackets included, whereas Gmail and Outlook records
  // use the id given by the caller.
  EXPECT_EQ(m->message_id, "<abc@cafe.example>");
  EXPECT_EQ(m->list_post, "<mailto:news@cafe.example>");
  EXPECT_EQ(m->body, "Hello reader.");
  EXPECT_EQ(m->inbound_authenticated, false);  // mx.google.com is not an iCloud server
  EXPECT_TRUE(m->bulk);

  // The automation flags come from the header section alone.
  f.header_section = "From: a@b.c\r\n";
  // Joined to the header section above, this text would read as a second header line followed by
  // the body, and bulk would be true. The false result below shows that the two sections are not
  // joined for this check.
  f.body_section = "Precedence: bulk\r\n\r\nbody";
  auto n = build_icloud_message("acc", f);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->bulk);
}

TEST(MailBuilders, SenderComparedInUnicodeLowerCase) {
  // The bytes C3 89 and C3 A9 are the upper and lower case of the same accented letter. Lowering
  // ASCII letters alone would leave the values different, and sender would be kept.
  auto same = build_outlook_message("From: \xC3\x89lo <e@x.com>\r\nSender: \xC3\xA9LO <E@X.COM>\r\n\r\nx", "i", false,
                                    std::nullopt, "acc");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sender, std::nullopt);
  auto other = build_outlook_message("From: a@x.com\r\nSender: b@x.com\r\n\r\nx", "i", false, std::nullopt, "acc");
  EXPECT_EQ(other->sender, "b@x.com");
}

// Builds a scan record with one fixed unsubscribe link, so each call spells out just the fields
// that decide its group.
ScanMessage scan(std::string from, std::string to, std::optional<std::string> list_id = std::nullopt,
                 std::optional<std::string> list_post = std::nullopt, std::string subject = "s") {
  return ScanMessage{std::move(from), std::move(to), std::move(subject), {"https://x.com/u"}, std::move(list_id),
                     std::move(list_post)};
}

TEST(MailScan, Grouping) {
  SenderGroups g("Me@Example.com", ScanListIdForm::Lowercased);
  // The first three messages form one group: the list id is trimmed and lower-cased into the key,
  // and it outranks From, which differs in the third.
  EXPECT_TRUE(g.add(scan("News <n@list.example>", "me@example.com", "News.List.Example", std::nullopt, "first")));
  EXPECT_TRUE(g.add(scan("News <n@list.example>", "me@example.com", "news.list.example")));
  EXPECT_TRUE(g.add(scan("Other <o@x.example>", "me@example.com", " NEWS.list.example ")));
  EXPECT_TRUE(g.add(scan("d@disc.example", "me@example.com", std::nullopt, "<mailto:Talk@Disc.example>")));
  // With no list header, another address in To makes this a group delivery even though the
  // reader's own address is there too. The two messages after it are addressed to the reader
  // alone, so they group by From.
  EXPECT_TRUE(g.add(scan("Boss <boss@corp.example>", "all@corp.example, me@example.com")));
  EXPECT_TRUE(g.add(scan("Shop <shop@store.example>", "Me@Example.com")));
  EXPECT_TRUE(g.add(scan("plain@store.example", "me@example.com")));
  // No address can be read from this From and there is no list header, so the message is refused
  // and joins no group.
  EXPECT_FALSE(g.add(scan("Nobody", "me@example.com")));
  // Seven accepted messages give five groups. The one with three messages comes first, and the
  // four with a count of 1 follow in the order they were added.
  auto groups = g.take_sorted();
  ASSERT_EQ(groups.size(), 5u);

  const SenderSummary& list = groups[0];
  EXPECT_EQ(list.email, "news.list.example");
  EXPECT_EQ(list.count, 3u);
  // Name and samples stay those of the first message in the group, although the third came from
  // "Other".
  EXPECT_EQ(list.name, "News");
  EXPECT_EQ(list.domain, "");
  EXPECT_EQ(list.sample_subject, "first");
  EXPECT_EQ(list.sample_from, "News <n@list.example>");
  EXPECT_EQ(list.sample_to, "me@example.com");
  EXPECT_EQ(list.delivery_kind, DeliveryKind::List);
  EXPECT_TRUE(list.is_list_subscription);
  EXPECT_EQ(list.list_id, "news.list.example");

  EXPECT_EQ(groups[1].email, "talk@disc.example");
  EXPECT_EQ(groups[1].name, "talk@disc.example");
  EXPECT_EQ(groups[1].domain, "disc.example");
  EXPECT_EQ(groups[1].delivery_kind, DeliveryKind::List);
  // This group was recognised by List-Post, whose mailto address became the lower-cased key, so
  // there is no list id to report.
  EXPECT_EQ(groups[1].list_id, std::nullopt);

  EXPECT_EQ(groups[2].email, "all@corp.example");
  EXPECT_EQ(groups[2].delivery_kind, DeliveryKind::Group);
  EXPECT_FALSE(groups[2].is_list_subscription);
  EXPECT_EQ(groups[2].sample_to, "all@corp.example");

  EXPECT_EQ(groups[3].email, "shop@store.example");
  EXPECT_EQ(groups[3].name, "Shop");
  EXPECT_EQ(groups[3].sample_from, "Shop <shop@store.example>");
  EXPECT_EQ(groups[3].delivery_kind, DeliveryKind::Direct);

  // A From without a display name: the address alone and an empty name.
  EXPECT_EQ(groups[4].email, "plain@store.example");
  EXPECT_EQ(groups[4].name, "");
  EXPECT_EQ(groups[4].sample_from, "plain@store.example");
}

// A sender written "address (Name)" groups under the bare address and shows the comment.
TEST(MailScan, CommentedFromGroupsByItsAddress) {
  SenderGroups g("me@example.com", ScanListIdForm::Lowercased);
  EXPECT_TRUE(g.add(scan("bbb@ddd.com (John X. Doe)", "me@example.com")));
  // The bare address in another case joins the same group, and its missing name does not replace
  // the one already taken from the first message.
  EXPECT_TRUE(g.add(scan("<BBB@ddd.com>", "me@example.com")));
  auto groups = g.take_sorted();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].email, "bbb@ddd.com");
  EXPECT_EQ(groups[0].domain, "ddd.com");
  EXPECT_EQ(groups[0].name, "John X. Doe");
  EXPECT_EQ(groups[0].sample_from, "John X. Doe <bbb@ddd.com>");
  EXPECT_EQ(groups[0].count, 2u);
}

TEST(MailScan, ListIdAsRecordedAndRawMessages) {
  // AsRecorded changes what is reported, not how messages are grouped: both spellings still share
  // the lower-cased key, while list_id keeps the spelling of the first message.
  SenderGroups g("me@example.com", ScanListIdForm::AsRecorded);
  g.add(scan("a <a@x.example>", "me@example.com", "Mixed.Case.Id"));
  g.add(scan("a <a@x.example>", "me@example.com", "mixed.case.id"));
  auto groups = g.take_sorted();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].email, "mixed.case.id");
  EXPECT_EQ(groups[0].list_id, "Mixed.Case.Id");
  EXPECT_EQ(groups[0].count, 2u);

  // A raw message yields a scan record when it has both an unsubscribe link and a From; each of
  // these two lacks one of them.
  EXPECT_FALSE(scan_message_from_raw("From: a@b.c\r\n\r\nno links"));
  EXPECT_FALSE(scan_message_from_raw("List-Unsubscribe: <https://x.com/u>\r\n\r\nno from"));
  auto s = scan_message_from_raw(kNewsletter);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->list_id, "news.cafe.example");
  EXPECT_EQ(s->list_post, "<mailto:news@cafe.example>");
  EXPECT_EQ(s->subject, "Menü of the week");
}

// The long cases place the limit: 996 letters plus "@b" make 998 characters inside the brackets
// and pass, 999 fail. A lone "<" is not stripped, so it fails as a forbidden character. Dots are
// not checked for position, so "a..b@c." passes.
TEST(MailMessageId, Normalize) {
  // An empty error means that the id must be accepted.
  struct Case {
    std::string id;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Message-ID is empty"},
      {"<>", "Message-ID is empty"},
      {"<<a@b>>", "Message-ID has more than one pair of outer angle brackets"},
      {"<a@b>", std::nullopt},
      {"a@b", std::nullopt},
      {"<a@b", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"<" + std::string(996, 'a') + "@b>", std::nullopt},
      {"<" + std::string(997, 'a') + "@b>", "Message-ID exceeds the maximum allowed length"},
      {"@b", "Message-ID must be a single local@domain token"},
      {"a@", "Message-ID must be a single local@domain token"},
      {"ab", "Message-ID must be a single local@domain token"},
      {"a@b@c", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {" a@b", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
      {"a..b@c.", std::nullopt},
      {"j\xC3\xB6@b", "Message-ID contains characters outside the allowed RFC 5322 dot-atom set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Status st = normalize_message_id(c.id);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.error);
    } else {
      EXPECT_TRUE(st) << st.error();
    }
  }
}

TEST(MailMessageId, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0u);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017u);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19'782u);
  EXPECT_EQ(days_from_civil(1969, 12, 31), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 13, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 1, 0), std::nullopt);
  // The day is not checked against the length of the month: April 31 counts on to the same number
  // as May 1 below. Month 13 and day 0 are refused.
  EXPECT_EQ(days_from_civil(2024, 4, 31), 19'844u);
  EXPECT_EQ(days_from_civil(2024, 5, 1), 19'844u);
  EXPECT_EQ(days_from_civil(0, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(UINT64_MAX, 12, UINT64_MAX), std::nullopt);  // overflow is no value, not a wrap
}

TEST(MailMessageId, IsMessageIdHeader) {
  std::vector<HeaderPair> headers = {{"Subject", "x"}, {"MESSAGE-ID", "<first@x>"}, {"Message-Id", "<second@x>"}};
  // The name matches in any letter case, and the first match is returned with its name spelled as
  // in the list.
  EXPECT_EQ(is_message_id_header(headers), (HeaderPair{"MESSAGE-ID", "<first@x>"}));
  std::vector<HeaderPair> none = {{"Subject", "x"}};
  EXPECT_EQ(is_message_id_header(none), std::nullopt);
}

}  // namespace
