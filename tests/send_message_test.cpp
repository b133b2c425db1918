// The automatic reply as bytes: the whole message against a hand-written golden copy,
// the header refusals, the subject encoding, HTML escaping, dates and base64 wrapping.
#include <gtest/gtest.h>

#include "support/smtp_server.hpp"

#include <fstream>
#include <regex>

#include "config/settings.hpp"
#include "send/send.hpp"

using namespace tovrand;
using namespace tovrand::send;

namespace {

// Checks the automatic reply down to its bytes. Most tests start from one fixed input, change a
// field, build the message and compare either the whole text or the part affected. The fixture
// sets a website address in the global settings, which the footer uses, and restores the defaults
// afterwards. A fixed boundary makes whole messages comparable, while the ordinary build call
// draws a new one. Smaller helpers for dates, ids and line wrapping are tested directly at the
// end.
class Message : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.website_base = "https://tovrand.example";
    set_settings(s);
  }
  void TearDown() override { set_settings(Settings{}); }

  // Each call returns a new copy, so a test can change fields freely. The body has an indented
  // line and ends in blank space, so the golden copy pins how both are treated. No reply id is
  // set, which leaves those two headers out by default.
  static MimeInput input() {
    MimeInput in;
    in.from = "me@icloud.example";
    in.to = "pitch@sender.example";
    in.subject = std::string(kAutoReplySubject);
    in.body = "Hello there,\n  no thanks. \n\n \t";
    in.message_id = "<11111111-2222-4333-8444-555555555555@icloud.example>";
    in.date = "Tue, 14 Nov 2023 22:13:20 +0000";
    return in;
  }
};


// Uses the same encoder and wrapper as the message itself. The logo test below checks their result
// separately by decoding it and comparing it with the image.
std::string logo_lines() { return wrap_base64_lines(base64_encode(auto_reply_logo_png())); }

// Has the 32 hex digits of a generated boundary, but fixed, so the expected text can be written
// out.
const std::string kHex = "0123456789abcdef0123456789abcdef";

// The parts are nested: an outer alternative holds the plain text first and then a related group
// with the HTML and its logo. The order matters, as mail programs pick the last alternative they
// can show. Every line ends in CR LF, and both boundaries carry the same hex text behind different
// prefixes.
std::string golden(bool with_in_reply_to) {
  std::string m =
      "From: me@icloud.example\r\n"
      "To: pitch@sender.example\r\n"
      "Subject: Re: your message\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
      "Message-ID: <11111111-2222-4333-8444-555555555555@icloud.example>\r\n";
  if (with_in_reply_to) m += "In-Reply-To: <orig@sender.example>\r\nReferences: <orig@sender.example>\r\n";
  // Neighbouring literals join before any + is applied, so each piece between two uses of kHex is
  // one string. The wrapped logo has no line break at its end, so the CR LF after it closes its
  // last line.
  m +=
      "Auto-Submitted: auto-replied\r\n"
      "Precedence: bulk\r\n"
      "X-Tovrand-Auto: 1\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt_" + kHex + "\"\r\n"
      "\r\n"
      "--alt_" + kHex + "\r\n"
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "SGVsbG8gdGhlcmUsCiAgbm8gdGhhbmtzLgoKU2VudCBhdXRvbWF0aWNhbGx5IG9uIG15IGJlaGFs\r\n"
      "ZiBieSBUb3ZyYW5kLiBTbWFydGVyIGluYm94IHRyaWFnZSBhdCBodHRwczovL3RvdnJhbmQuZXhh\r\n"
      "bXBsZQ==\r\n"
      "\r\n"
      "--alt_" + kHex + "\r\n"
      "Content-Type: multipart/related; boundary=\"rel_" + kHex + "\"\r\n"
      "\r\n"
      "--rel_" + kHex + "\r\n"
      "Content-Type: text/html; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "PCFET0NUWVBFIGh0bWw+PGh0bWw+PGJvZHkgc3R5bGU9Im1hcmdpbjowO2ZvbnQtZmFtaWx5Oi1h\r\n"
      "cHBsZS1zeXN0ZW0sU2Vnb2UgVUksUm9ib3RvLEhlbHZldGljYSxBcmlhbCxzYW5zLXNlcmlmO2Nv\r\n"
      "bG9yOiMxYTFhMWE7Ij48ZGl2IHN0eWxlPSJmb250LXNpemU6MTVweDtsaW5lLWhlaWdodDoxLjU7\r\n"
      "d2hpdGUtc3BhY2U6cHJlLXdyYXA7Ij5IZWxsbyB0aGVyZSwKICBubyB0aGFua3MuPC9kaXY+PGRp\r\n"
      "diBzdHlsZT0ibWFyZ2luLXRvcDoyNHB4O3BhZGRpbmctdG9wOjE2cHg7Ym9yZGVyLXRvcDoxcHgg\r\n"
      "c29saWQgI2VlZTsiPjxpbWcgc3JjPSJjaWQ6dG92cmFuZC1sb2dvIiBhbHQ9IlRvdnJhbmQiIHdp\r\n"
      "ZHRoPSIxNjAiIHN0eWxlPSJkaXNwbGF5OmJsb2NrO3dpZHRoOjE2MHB4O2hlaWdodDphdXRvO2Jv\r\n"
      "cmRlcjowOyI+PGRpdiBzdHlsZT0ibWFyZ2luLXRvcDo4cHg7Zm9udC1zaXplOjEycHg7Y29sb3I6\r\n"
      "IzhhOGE4YTsiPlNlbnQgYXV0b21hdGljYWxseSBvbiBteSBiZWhhbGYgYnkgVG92cmFuZC4gPGEg\r\n"
      "aHJlZj0iaHR0cHM6Ly90b3ZyYW5kLmV4YW1wbGUiIHN0eWxlPSJjb2xvcjojZGIyNzc3O3RleHQt\r\n"
      "ZGVjb3JhdGlvbjpub25lOyI+U21hcnRlciBpbmJveCB0cmlhZ2U8L2E+LjwvZGl2PjwvZGl2Pjwv\r\n"
      "Ym9keT48L2h0bWw+\r\n"
      "\r\n"
      "--rel_" + kHex + "\r\n"
      "Content-Type: image/png\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-ID: <tovrand-logo>\r\n"
      "Content-Disposition: inline; filename=\"tovrand.png\"\r\n"
      "\r\n" +
      logo_lines() + "\r\n"
      "\r\n"
      "--rel_" + kHex + "--\r\n"
      "\r\n"
      "--alt_" + kHex + "--\r\n";
  return m;
}

// Only the reply id changes between the two builds, and it must add exactly the two header lines
// that golden(true) adds.
TEST_F(Message, GoldenWithAndWithoutInReplyTo) {
  auto in = input();
  auto without = build_auto_reply_mime_with_boundary(in, kHex);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, golden(false));
  in.in_reply_to = "<orig@sender.example>";
  auto with = build_auto_reply_mime_with_boundary(in, kHex);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, golden(true));
}

// A long original Message-ID or References is folded before the white space between ids,
// never sent as one line over 998 octets; an id that cannot fit any line leaves both out.
TEST_F(Message, LongReplyIdsAreFoldedAndNoLinePasses998Octets) {
  // Adding 2 keeps the CR LF that ends the last header, so the length loop below sees that line as
  // well.
  auto header_block = [](const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); };
  // Removes just the CR LF and keeps the space, which restores the separator that was there before
  // folding.
  auto unfold = [](std::string s) {
    for (std::size_t p; (p = s.find("\r\n ")) != std::string::npos;) s.replace(p, 2, "");
    return s;
  };
  // Each id is 43 characters, so 60 of them with 59 spaces come to 2,639 and need several folds.
  std::string many;
  for (int i = 0; i < 60; ++i) many += fmt::format("{}<id{:03}-{}@sender.example>", i ? " " : "", i, std::string(20, 'x'));
  // With "In-Reply-To: " in front, 13 + 986 = 999 is one over the limit, so the id has to move to
  // a line of its own, where it takes 987 with the leading space.
  const std::string near_limit = "<" + std::string(980, 'a') + "@b.c>";   // 986 octets: fits after a fold
  const std::string too_long = "<" + std::string(1000, 'a') + "@b.c>";
  for (const auto& value : {many, near_limit, too_long}) {
    SCOPED_TRACE(value.size());
    auto in = input();
    in.in_reply_to = value;
    auto built = build_auto_reply_mime_with_boundary(in, kHex);
    ASSERT_TRUE(built) << built.error();
    std::string block = header_block(*built);
    // Measures each line without its CR LF, which is how the limit of 998 is counted.
    for (std::size_t at = 0, nl; (nl = block.find("\r\n", at)) != std::string::npos; at = nl + 2)
      EXPECT_LE(nl - at, 998u);
    std::string flat = unfold(block);
    // An id of 1,006 characters has no space to fold at. The message is still built and keeps its
    // own Message-ID; only the link to the original is lost.
    if (value == too_long) {
      EXPECT_EQ(flat.find("In-Reply-To"), std::string::npos);
      EXPECT_EQ(flat.find("References"), std::string::npos);
      EXPECT_NE(flat.find("Message-ID: "), std::string::npos);
      continue;
    }
    EXPECT_NE(block.find("\r\n "), std::string::npos);  // folded
    // After unfolding, the value must match character for character, so a fold may neither drop
    // nor add anything between ids.
    auto expect_header = [&](const std::string& name) {
      EXPECT_NE(flat.find(name + ": " + value + "\r\n"), std::string::npos) << name;
    };
    expect_header("In-Reply-To");
    expect_header("References");
  }
}

TEST_F(Message, LogoIsTheBuiltInPngAndWrapsInto227Lines) {
  std::string_view png = auto_reply_logo_png();
  ASSERT_EQ(png.size(), 12'924u);
  // Compares the built-in bytes with the image in the source tree, so replacing one without the
  // other fails here.
  std::ifstream f(TOVRAND_SOURCE_DIR "/src/send/auto_reply_logo.png", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(png, file);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian number. The casts matter because char may be signed, and a byte above 127
  // would otherwise spread its sign over the higher bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint8_t(png[at]) << 24) | (std::uint8_t(png[at + 1]) << 16) | (std::uint8_t(png[at + 2]) << 8) |
           std::uint8_t(png[at + 3]);
  };
  // A PNG has 8 signature bytes, then a 4-byte length and a 4-byte chunk type, so the width starts
  // at offset 16 and the height at 20.
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 86u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
  std::string lines = logo_lines();
  std::size_t count = 0, pos = 0;
  // Counts lines that end in CR LF. The 12,924 bytes become 17,232 characters, which is 226 full
  // lines of 76 plus 56 left over. That last line has no line break and is checked apart, which
  // makes 227.
  for (std::size_t nl; (nl = lines.find("\r\n", pos)) != std::string::npos; pos = nl + 2, ++count)
    EXPECT_EQ(nl - pos, 76u);
  EXPECT_EQ(count, 226u);
  EXPECT_EQ(lines.size() - pos, 56u);
  EXPECT_EQ(test::decode_base64_text(lines), png);
}

TEST_F(Message, BoundariesShareOneFreshUuid) {
  auto a = build_auto_reply_mime(input());
  auto b = build_auto_reply_mime(input());
  ASSERT_TRUE(a && b);
  std::smatch ma, mb;
  std::regex outer("boundary=\"alt_([0-9a-f]{32})\"");
  std::regex inner("boundary=\"rel_([0-9a-f]{32})\"");
  ASSERT_TRUE(std::regex_search(*a, ma, outer));
  // Copied into a string because ma is filled again by the next search.
  std::string ua = ma[1];
  ASSERT_TRUE(std::regex_search(*a, ma, inner));
  EXPECT_EQ(ma[1], ua);
  ASSERT_TRUE(std::regex_search(*b, mb, outer));
  EXPECT_NE(mb[1], ua);
}

// A line break inside a value would start a new header, as the Bcc case shows. The second case
// spoils two fields at once and expects the error for 'from', which fixes the order of the checks.
TEST_F(Message, HeaderValuesWithLineBreaksOrNulAreRefusedInOrder) {
  struct Case {
    std::function<void(MimeInput&)> change;
    std::string error;
  };
  // Built by length, because a literal holding only a NUL would be taken as empty when joined to a
  // string.
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {[](MimeInput& m) { m.to = "a@b.c\nBcc: x@y.z"; }, "Refusing to build message: 'to' contains a CR, LF, or NUL byte"},
      {[](MimeInput& m) { m.from = "a\r@b.c"; m.to = "d\r@e.f"; }, "Refusing to build message: 'from' contains a CR, LF, or NUL byte"},
      {[](MimeInput& m) { m.subject = "Hi\r\nX: 1"; }, "Refusing to build message: 'subject' contains a CR, LF, or NUL byte"},
      {[&](MimeInput& m) { m.message_id = "<a" + nul + "@b>"; }, "Refusing to build message: 'message_id' contains a CR, LF, or NUL byte"},
      {[](MimeInput& m) { m.date = "Mon\n"; }, "Refusing to build message: 'date' contains a CR, LF, or NUL byte"},
      {[&](MimeInput& m) { m.in_reply_to = "<x" + nul + ">"; },
       "Refusing to build message: 'in_reply_to'/'references' contains a CR, LF, or NUL byte"},
  };
  for (const auto& c : cases) {
    auto in = input();
    c.change(in);
    auto r = build_auto_reply_mime(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto in = input();
  // Line breaks are fine in the body because it travels as base64 and cannot reach the headers. A
  // tab in the subject is accepted too and is encoded, as the next test shows.
  in.body = "line\r\nbreaks\rare fine";
  in.subject = "tab\there";
  EXPECT_TRUE(build_auto_reply_mime(in));
}

// Tab and DEL are ASCII but not printable, so they force the encoded form just as an accented
// letter does. In the DEL case the four bytes encode to eight characters ending in ==, and the ?=
// after them closes the encoded word.
TEST_F(Message, SubjectIsPlainOnlyForPrintableAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Re: your message", "Subject: Re: your message\r\n"},
      {"a\tb", "Subject: =?utf-8?B?YQli?=\r\n"},
      {"del\x7f", "Subject: =?utf-8?B?ZGVsfw==?=\r\n"},
      {"caf\xc3\xa9", "Subject: =?utf-8?B?Y2Fmw6k=?=\r\n"},
  };
  for (const auto& [subject, line] : cases) {
    auto in = input();
    in.subject = subject;
    auto r = build_auto_reply_mime(in);
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(line), std::string::npos) << subject;
  }
}

// Were < replaced before &, its &lt; would turn into &amp;lt;. Input that already reads &lt; is
// escaped again, so the reader sees what was typed. The blank space at the end is gone before the
// closing tag.
TEST_F(Message, HtmlEscapesAmpersandFirstAndDecodesNothing) {
  std::string html = auto_reply_html("a<b & c>d &lt;  \n");
  EXPECT_NE(html.find(">a&lt;b &amp; c&gt;d &amp;lt;</div>"), std::string::npos);
  std::string empty = auto_reply_html("");
  EXPECT_NE(empty.find("white-space:pre-wrap;\"></div>"), std::string::npos);
}

TEST_F(Message, EmptyBodyGivesTwoLineFeedsThenTheFooter) {
  auto in = input();
  in.body = "";
  auto r = build_auto_reply_mime_with_boundary(in, kHex);
  ASSERT_TRUE(r);
  // The first match belongs to the plain text part, which comes before the HTML. The searched text
  // is 10 characters long, so start is the first character of the encoded body, and the next blank
  // line ends it.
  auto start = r->find("base64\r\n\r\n") + 10;
  auto end = r->find("\r\n\r\n", start);
  EXPECT_EQ(test::decode_base64_text(r->substr(start, end - start)),
            "\n\nSent automatically on my behalf by Tovrand. Smarter inbox triage at https://tovrand.example");
}

TEST(MessageParts, DatesMessageIdsAndWrapping) {
  EXPECT_EQ(format_rfc2822_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The year 2000 is divisible by 400 and so has a 29 February, unlike other century years.
  EXPECT_EQ(format_rfc2822_date(951'782'400), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(format_rfc2822_date(1'700'000'000), "Tue, 14 Nov 2023 22:13:20 +0000");

  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The group
  // takes whatever follows the @ after it.
  std::regex id("<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@(.*)>");
  std::smatch m;
  // The domain is what follows the last @ of the address. An empty address still gives a
  // well-formed id with nothing after the @. The ids are kept in named strings because the match
  // results point into them.
  std::string two_at = new_message_id("a@b@c.example");
  ASSERT_TRUE(std::regex_match(two_at, m, id));
  EXPECT_EQ(m[1], "c.example");
  std::string empty = new_message_id("");
  ASSERT_TRUE(std::regex_match(empty, m, id));
  EXPECT_EQ(m[1], "");
  EXPECT_NE(new_message_id("x@y.z"), new_message_id("x@y.z"));

  // Breaks go only between lines: 76 characters get none, 77 leave one character on a second line,
  // and 152 give two full lines with nothing after them.
  const std::string s76(76, 'A'), s77(77, 'B'), s152(152, 'C');
  EXPECT_EQ(wrap_base64_lines(s76), s76);
  EXPECT_EQ(wrap_base64_lines(s77), std::string(76, 'B') + "\r\nB");
  EXPECT_EQ(wrap_base64_lines(s152), std::string(76, 'C') + "\r\n" + std::string(76, 'C'));
  EXPECT_EQ(wrap_base64_lines(""), "");
  // The 16 bits split into the values 62, 63 and 60, which are -, _ and 8 in the URL alphabet. The
  // padding sign is left off.
  EXPECT_EQ(base64url_encode_nopad("\xfb\xff"), "-_8");
}

}  // namespace
