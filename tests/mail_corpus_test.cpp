// Whole messages: the shared corpus of real-world and standards-example messages, and our
// own fixtures of faults met on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "mail/mail.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::mail;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path corpus_dir() {
  for (fs::path p : {fs::path(TOVRAND_SOURCE_DIR) / ".." / "shared" / "corpus" / "eml",
                     fs::path("/work/shared/corpus/eml")})
    if (fs::is_directory(p)) return p;
  return {};
}

fs::path fixture(const char* name) { return fs::path(TOVRAND_SOURCE_DIR) / "tests" / "fixtures" / "mail" / name; }

ImapFetchedMessage split_fetch(std::string_view raw) {
  ImapFetchedMessage f;
  std::size_t sep = raw.find("\r\n\r\n");
  std::size_t len = 4;
  if (sep == std::string_view::npos) {
    sep = raw.find("\n\n");
    len = 2;
  }
  std::size_t cut = sep == std::string_view::npos ? raw.size() : sep + len;
  f.header_section = raw.substr(0, cut);
  f.body_section = raw.substr(cut);
  f.seq = 1;
  f.uid = 1;
  return f;
}

TEST(MailCorpus, EveryMessageParsesIntoAPlausibleRecord) {
  fs::path dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "shared corpus not present";
  set_settings(Settings{});
  int files = 0, records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".eml") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    std::string raw = slurp(entry.path());
    std::string from = decode_header_text(header_value(raw, "from"));

    auto gmail = build_gmail_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, raw);
    auto outlook = build_outlook_message(raw, "o", false, std::nullopt, "acc");
    auto icloud = build_icloud_message("acc", split_fetch(raw));
    scan_message_from_raw(raw);
    ASSERT_EQ(gmail.has_value(), !from.empty());
    ASSERT_EQ(outlook.has_value(), !from.empty());
    ASSERT_EQ(icloud.has_value(), !from.empty());
    // Gmail's own entry point is the same builder.
    EXPECT_EQ(gmail::build_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, raw), gmail);
    if (!gmail) continue;
    ++records;

    const InboxMessage& m = *gmail;
    EXPECT_EQ(m.from, from);
    // Decoded subject: nothing left to decode, no mojibake of a replacement character.
    EXPECT_EQ(decode_header_text(m.subject), m.subject);
    EXPECT_EQ(m.subject.find("\xC3\xAF\xC2\xBF\xC2\xBD"), std::string::npos);
    EXPECT_EQ(m.from.find("\xC3\xAF\xC2\xBF\xC2\xBD"), std::string::npos);
    // The body is the part after the header block (the page decodes its MIME structure).
    std::optional<std::string> body = extract_body_text(utf8_lossy(raw));
    EXPECT_EQ(m.body, body.value_or(""));
    EXPECT_FALSE(m.body.starts_with("From:"));
    // The three providers agree on what the message itself says.
    EXPECT_EQ(outlook->subject, m.subject);
    EXPECT_EQ(icloud->body, m.body);
    EXPECT_EQ(icloud->unsubscribe_links, m.unsubscribe_links);
    // The JSON forms are valid JSON text.
    EXPECT_TRUE(parse_json_strict(dump_json(to_json(m))));
    EXPECT_TRUE(parse_json_strict(dump_json(to_json(to_inbound_message(*icloud, 7)))));
  }
  EXPECT_GE(files, 60);
  EXPECT_GE(records, 58);
}

// A newsletter whose HTML part is base64 with "==" padding on its last line, and whose
// From and Subject are windows-1252 encoded words.
TEST(MailFixtures, Base64NewsletterWithWindows1252Headers) {
  set_settings(Settings{});
  std::string raw = slurp(fixture("base64_newsletter.eml"));
  auto m = build_gmail_message("acc", "g42", std::string("t42"), std::string_view("1700000000000"),
                               std::vector<std::string>{"INBOX"}, raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, "Café Weekly <news@cafe.example>");
  EXPECT_EQ(m->subject, "This week’s picks – café");
  EXPECT_EQ(m->unsubscribe_links,
            (Strings{"https://cafe.example/oneclick?u=7", "https://cafe.example/read/42",
                     "https://cafe.example/prefs?u=7&amp;l=3", "https://cafe.example/unsub?u=7"}));
  EXPECT_EQ(m->one_click_unsubscribe_url, "https://cafe.example/oneclick?u=7");
  EXPECT_EQ(m->list_id, "weekly.cafe.example");
  EXPECT_EQ(m->subscription_score, 160);
  EXPECT_TRUE(m->bulk);
  EXPECT_FALSE(m->auto_submitted);
  EXPECT_EQ(m->inbound_authenticated, true);
  EXPECT_TRUE(m->is_read);
  EXPECT_EQ(m->internal_date_ms, 1'700'000'000'000u);
  EXPECT_TRUE(m->body.starts_with("--==b42==\r\nContent-Type: text/plain"));

  // Under the Outlook policy the same header proves nothing.
  EXPECT_EQ(build_outlook_message(raw, "o", false, std::nullopt, "acc")->inbound_authenticated, false);

  SenderGroups groups("reader@example.com", ScanListIdForm::Lowercased);
  auto s = scan_message_from_raw(raw);
  ASSERT_TRUE(s);
  groups.add(*s);
  auto summary = groups.take_sorted();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(dump_json(to_json(summary[0])),
            R"({"email":"weekly.cafe.example","name":"Café Weekly","domain":"","sampleSubject":"This week’s picks – café",)"
            R"("sampleFrom":"Café Weekly <news@cafe.example>","sampleTo":"reader@example.com","count":1,)"
            R"("unsubscribeLinks":["https://cafe.example/oneclick?u=7","https://cafe.example/read/42",)"
            R"("https://cafe.example/prefs?u=7&amp;l=3","https://cafe.example/unsub?u=7"],)"
            R"("deliveryKind":"list","isListSubscription":true,"listId":"weekly.cafe.example"})");
}

// A personal reply: an ISO-8859-1 encoded word holding a raw 8-bit byte, a Sender equal to
// From up to letter case, and Exchange authentication results.
TEST(MailFixtures, Latin1ReplyFromExchange) {
  std::string raw = slurp(fixture("latin1_reply.eml"));
  auto m = build_outlook_message(raw, "AAMk1", true, 1'709'634'030'000, "acc");
  ASSERT_TRUE(m);
  // The raw byte inside the Latin-1 word is read as Latin-1, like its escaped neighbour.
  EXPECT_EQ(m->from, "Jürgen Müller <juergen@example.de>");
  EXPECT_EQ(m->sender, std::nullopt);
  EXPECT_EQ(m->subject, "Re: Übersicht");
  EXPECT_EQ(m->cc, "team@example.de");
  EXPECT_EQ(m->in_reply_to, "<q1@example.com>");
  EXPECT_EQ(m->references, "<q0@example.com> <q1@example.com>");
  EXPECT_EQ(m->inbound_authenticated, true);
  EXPECT_EQ(m->subscription_score, 0);
  EXPECT_TRUE(m->unsubscribe_links.empty());
  InboundMessage in = to_inbound_message(*m, std::nullopt);
  Json j = to_json(in);
  EXPECT_FALSE(j.contains("unsubscribeLinks"));
  EXPECT_FALSE(j.contains("listId"));
  EXPECT_EQ(j["messageId"], "AAMk1");
  EXPECT_EQ(j["internalDateMs"], 1'709'634'030'000ULL);
}

// Bare 8-bit header text from old mail programs: read in the charset the message declares
// for its text (all three say iso-8859-1), by every builder.
TEST(MailFixtures, RawLatin1HeadersReadInTheDeclaredCharset) {
  set_settings(Settings{});
  struct Case {
    const char* file;
    const char* subject;
    const char* to;
    const char* name;
  };
  const Case cases[] = {
      {"legacy_009.eml", "Die Hasen und die Frösche", "Jürgen Schmürgen <jschmuergen@example.com>", "Jürgen Schmürgen"},
      {"legacy_010.eml", "Die Hasen und die Frösche", "Heinz Müller <mueller@example.com>", "Heinz Müller"},
      {"legacy_020.eml", "Die Hasen und die Frösche (Microsoft Outlook 00)", "\"Jürgen Schmürgen\" <schmuergen@example.com>", "Jürgen Schmürgen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string raw = slurp(fixture(c.file));
    auto outlook = build_outlook_message(raw, "o", false, std::nullopt, "acc");
    auto icloud = build_icloud_message("acc", split_fetch(raw));
    auto gmail = build_gmail_message("acc", "g", std::nullopt, std::nullopt, {}, raw);
    for (const auto* m : {&outlook, &icloud, &gmail}) {
      ASSERT_TRUE(*m);
      EXPECT_EQ((*m)->subject, c.subject);
      EXPECT_NE((*m)->to.find(c.name), std::string::npos) << (*m)->to;
    }
    EXPECT_EQ(ParsedMessage(raw).decoded_header("to"), c.to);
  }
}

}  // namespace

// Newsletters whose links carry "=" and hex digits ("?u=ab12cd", "token=DEADBEEF",
// "?id=42"), with the HTML part in each transfer encoding: escapes are decoded only inside
// the quoted-printable part, so every link comes out whole and once.
TEST(MailFixtures, HexQueryValuesSurviveEveryTransferEncoding) {
  set_settings(Settings{});
  const Strings expected = {"https://news.example.com/unsub?id=42",
                            "https://news.example.com/prefs?u=ab12cd&token=DEADBEEF",
                            "https://news.example.com/stop?token=DEADBEEF"};
  for (const char* name : {"hex_links_7bit.eml", "hex_links_8bit.eml", "hex_links_base64.eml", "hex_links_qp.eml"}) {
    SCOPED_TRACE(name);
    std::string raw = slurp(fixture(name));
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(extract_unsubscribe_links(raw), expected);
    auto gmail = build_gmail_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, raw);
    ASSERT_TRUE(gmail);
    EXPECT_EQ(gmail->unsubscribe_links, expected);
    EXPECT_EQ(build_icloud_message("acc", split_fetch(raw))->unsubscribe_links, expected);
  }
}
