// Header access, encoded words and the small IMAP helpers.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "mail/internal.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using namespace tovrand::mail;

namespace {

// Checks how header values are found, unfolded and decoded, then the helpers that sort UIDs,
// convert dates and describe exceptions. The table tests walk rows of input and expected bytes;
// SCOPED_TRACE puts the row's name in a failure, and EXPECT lets the remaining rows run. Header
// lookup and encoded-word decoding are tested apart, and one stress case chains them. The date
// test swaps the shared clock, so it has to put it back before it ends.
struct HeaderCase {
  const char* name;
  std::string raw;
  const char* header;
  std::string expected;
};

TEST(MailHeaderValue, Table) {
  // Two literals are split, as in "a\xFF" "b", because a hex escape takes in every hex digit after
  // it and would swallow the b. The lone CR row shows that CR alone ends no line: "Y: 2" stays
  // part of X-A's value, so y is "3". The charset rows place Content-Type both before and after
  // the header being read, so its position must not matter.
  const HeaderCase cases[] = {
      {"folded_subject", "Subject: Hello\r\n world\r\n\tagain\r\nTo: x\r\n\r\nbody", "subject", "Hello world again"},
      {"name_in_capitals", "SUBJECT: x\n\nbody", "subject", "x"},
      {"space_before_colon", "Subject : x\n\nbody", "subject", ""},
      {"cc_after_blank_line", "From: a@b.c\n\nCc: c@d.e\n", "cc", ""},
      {"first_occurrence_wins", "Subject: one\nSubject: two\n\n", "subject", "one"},
      {"value_on_continuation_only", "Subject:\n  later text\n\n", "subject", "later text"},
      {"no_blank_line", "From: a@b.c\nTo: x@y.z", "to", "x@y.z"},
      {"continuation_stops_at_blank", "Subject: a\n\n b\n", "subject", "a"},
      {"value_trimmed_unicode_ws", "Subject:\xC2\xA0 hi \xE3\x80\x80\n\n", "subject", "hi"},
      {"not_utf8_read_as_windows_1252", "Subject: a\xFF" "b \x80\n\n", "subject", "a\xC3\xBF" "b \xE2\x82\xAC"},
      {"not_utf8_read_in_the_declared_charset", "Content-Type: text/plain;\n\tcharset=\"iso-8859-7\"\nSubject: \xE1\n\n", "subject", "\xCE\xB1"},
      {"declared_utf8_falls_back_to_windows_1252", "Subject: \x80\nContent-Type: text/plain; charset=utf-8\n\n", "subject", "\xE2\x82\xAC"},
      {"utf8_lines_kept_beside_a_latin1_one", "To: J\xC3\xBCrgen\nSubject: Fr\xF6sche\nContent-Type: text/plain; charset=iso-8859-1\n\n", "to", "J\xC3\xBCrgen"},
      {"crlf_and_lone_cr", "X-A: 1\rY: 2\r\nY: 3\r\n\r\n", "y", "3"},
      {"kelvin_sign_lowercases", "\xE2\x84\xAA" "ey: v\n\n", "key", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_value(c.raw, c.header), c.expected);
    ParsedMessage msg(c.raw);
    // The one-off lookup and the parsed message must give the same value for every row.
    EXPECT_EQ(msg.header(c.header), c.expected);
  }
}

struct DecodeCase {
  const char* name;
  std::string in;
  std::string expected;
};

TEST(MailDecodeHeaderText, Table) {
  const DecodeCase cases[] = {
      {"adjacent_q_words", "=?utf-8?q?caf=C3=A9?= =?utf-8?q?_bar?=", "café bar"},
      {"latin1", "=?ISO-8859-1?Q?Andr=E9?=", "André"},
      {"latin1_alias", "=?latin1?q?Andr=E9?=", "André"},
      {"base64_utf8", "=?UTF-8?B?w6nDqA==?=", "éè"},
      {"plain_text_kept", "Hello world", "Hello world"},
      {"encoding_letter_x_literal", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"bad_base64_literal", "=?utf-8?b?!!!?=", "=?utf-8?b?!!!?="},
      {"base64_without_padding_literal", "=?utf-8?b?YQ?=", "=?utf-8?b?YQ?="},
      {"base64_noncanonical_bits_literal", "=?utf-8?b?YR==?=", "=?utf-8?b?YR==?="},
      {"whitespace_runs", "a   b\t\tc", "a b c"},
      {"trim", "  x  ", "x"},
      {"space_before_word_kept", "Re: =?utf-8?q?caf=C3=A9?=", "Re: café"},
      {"space_after_word_kept", "=?utf-8?q?a?= b", "a b"},
      {"whitespace_inside_word_collapsed", "=?utf-8?q?a=20=20=09b?=", "a b"},
      {"unterminated_word", "=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"question_mark_in_payload", "=?utf-8?q?a?b?\x3D", "a?b"},
      {"empty_b_payload", "x =?utf-8?b?\x3F= y", "x y"},
      {"unknown_charset_as_utf8", "=?x-unknown?q?caf=C3=A9?=", "café"},
      {"unknown_charset_invalid_bytes", "=?x-unknown?q?Andr=E9?=", "Andr\xEF\xBF\xBD"},
      {"q_bad_escape_kept", "=?utf-8?q?100=ZZ?=", "100=ZZ"},
      // Raw 8-bit bytes inside an encoded word are read in the word's charset; outside a
      // word, and inside a word whose charset is UTF-8, they stay U+FFFD.
      {"raw_byte_in_latin1_word", "=?iso-8859-1?Q?Fr\xF6sche?=", "Fr\xC3\xB6sche"},
      {"raw_byte_in_windows1252_word", "=?windows-1252?q?\x93Hi\x94?=", "\xE2\x80\x9CHi\xE2\x80\x9D"},
      {"raw_byte_in_utf8_word", "=?utf-8?Q?Fr\xF6sche?=", "Fr\xEF\xBF\xBDsche"},
      {"raw_byte_outside_word", "Fr\xF6sche =?iso-8859-1?Q?Fr=F6sche?=", "Fr\xC3\xB6sche Fr\xC3\xB6sche"},
      {"raw_byte_in_b_word_literal", "=?iso-8859-1?B?\xF6?=", "=?iso-8859-1?B?\xC3\xB6?="},
      {"raw_utf8_in_latin1_word", "=?iso-8859-1?Q?Gr=FC\xC3\xBC?=", "Gr\xC3\xBC\xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_header_text(c.in), c.expected);
  }
}

// Every charset iconv knows is decoded; the Latin-1 rule stays for the Latin-1 family only.
TEST(MailDecodeHeaderText, CharsetsThroughIconv) {
  // The iso-8859-15 payload begins with byte A4, the euro sign there but a currency sign in
  // Latin-1, so treating the two as one charset fails. The utf-16 payload starts with FF FE, which
  // marks the rest as little-endian. A lone Shift_JIS lead byte, 82, gives one U+FFFD.
  const DecodeCase cases[] = {
      {"windows-1252", "=?windows-1252?Q?Andr=E9_=93q=94?=", "André “q”"},
      {"iso-8859-15_is_not_latin1", "=?iso-8859-15?B?pHVybw==?=", "€uro"},
      {"koi8-r", "=?KOI8-R?B?8NLJ18XU?=", "Привет"},
      {"shift_jis", "=?Shift_JIS?B?k/qWe4zq?=", "日本語"},
      {"gb2312", "=?gb2312?B?1tDOxA==?=", "中文"},
      {"big5", "=?big5?Q?=A4=A4=A4=E5?=", "中文"},
      {"euc-kr", "=?euc-kr?B?x9Gxub7u?=", "한국어"},
      {"utf-16_bom", "=?utf-16?B?//5IAOkA?=", "Hé"},
      {"language_suffix", "=?utf-8*en?q?caf=C3=A9?=", "café"},
      {"invalid_sequence_replaced", "=?koi8-r?q?ok?= =?shift_jis?q?=82?=", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_header_text(c.in), c.expected);
  }
}

// Hostile headers: many unterminated encoded words, huge folded values. A quadratic walk
// would not finish within the suite's limit.
TEST(MailDecodeHeaderText, HostileInputIsLinear) {
  // No "?=" occurs anywhere in these 1.4 million bytes, so searching to the end afresh from each
  // opener would be quadratic. With no word complete, the text must come back unchanged.
  std::string many_openers;
  for (int i = 0; i < 200'000; ++i) many_openers += "=?a?b?X";
  std::string out = decode_header_text(many_openers);
  EXPECT_EQ(out, many_openers);

  // Here "?=" is everywhere, but the encoding field reads as "=", neither q nor b, so nothing is
  // decoded and the length must hold.
  std::string nested;
  for (int i = 0; i < 200'000; ++i) nested += "=?=?";
  EXPECT_EQ(decode_header_text(nested).size(), nested.size());

  std::string raw = "Subject: start\n";
  for (int i = 0; i < 100'000; ++i) raw += " =?utf-8?q?x?=\n";
  raw += "\nbody";
  std::string subject = decode_header_text(header_value(raw, "subject"));
  // Whitespace between adjacent encoded words is dropped, so 100,000 folded words add one x each
  // to "start ", 100,006 bytes in all.
  EXPECT_EQ(subject.size(), std::string("start ").size() + 100'000);
}

TEST(MailImapHelpers, SortUids) {
  EXPECT_TRUE(sort_uids({}).empty());
  EXPECT_EQ(sort_uids({5, 3, 9, 1}), (std::vector<std::uint32_t>{1, 3, 5, 9}));
  std::vector<std::uint32_t> many;
  // Counting down to 1 ends when i reaches 0, so the unsigned counter never wraps.
  for (std::uint32_t i = 501; i >= 1; --i) many.push_back(i);
  // One UID over the limit of 500: the lowest, 1, is dropped and the highest are kept, still in
  // ascending order.
  auto kept = sort_uids(many);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), 2u);
  EXPECT_EQ(kept.back(), 501u);
}

TEST(MailImapHelpers, CivilFromDays) {
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  // Day 11,017 is the day after a leap day in a century year: 10,957 days to 1 January 2000, plus
  // 31 and 29.
  EXPECT_EQ(civil_from_days(11'017), (CivilDate{2000, 3, 1}));
  EXPECT_EQ(civil_from_days(19'782), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(civil_from_days(19'844), (CivilDate{2024, 5, 1}));
  // Round trip over a few centuries.
  for (std::uint64_t d = 0; d < 200'000; d += 37) {
    CivilDate c = civil_from_days(d);
    // The walk reaches the year 2517, crossing 2100, 2200 and 2300, which have no leap day. An
    // error mirrored in both functions would cancel out here, so the fixed dates above are needed
    // too.
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(MailImapHelpers, SinceDate) {
  auto clock = std::make_shared<ManualClock>(1'741'132'800'000 + 13 * 3'600'000);  // 2025-03-05 13:00 UTC
  set_clock(clock);
  EXPECT_EQ(imap_since_date(0), "05-Mar-2025");
  // Five days back from 5 March crosses into a 28-day February.
  EXPECT_EQ(imap_since_date(5), "28-Feb-2025");
  EXPECT_EQ(imap_since_date(1'000'000), "01-Jan-1970");
  // A count reaching back before 1970 stops at the epoch; unsigned arithmetic that wrapped would
  // give some other date.
  EXPECT_EQ(imap_since_date(UINT64_MAX), "01-Jan-1970");
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this line and the
  // manual clock does not leak into later tests.
  set_clock(nullptr);
}

TEST(MailImapHelpers, PanicMessage) {
  // make_exception_ptr takes its argument by value, so the literal is stored as a const char*, a
  // different type to catch than the std::string below.
  EXPECT_EQ(imap_panic_message(std::make_exception_ptr("borrowed")), "borrowed");
  EXPECT_EQ(imap_panic_message(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(imap_panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(imap_panic_message(std::make_exception_ptr(42)), "unknown panic payload");
  // Rethrowing a null exception_ptr is undefined, so null has to be handled before any rethrow.
  EXPECT_EQ(imap_panic_message(nullptr), "unknown panic payload");
}

}  // namespace
