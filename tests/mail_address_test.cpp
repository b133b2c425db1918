// Address operations.
#include <gtest/gtest.h>

#include "mail/mail.hpp"

using namespace tovrand::mail;
using Strings = std::vector<std::string>;

namespace {

// Pieces are split at commas and lower-cased. A piece without "@", such as "nobody", is dropped
// while its neighbours stay. A name and an address parted only by a space give nothing, because
// without brackets the whole piece has to be the address.
TEST(MailAddress, SplitAddressList) {
  // In the unicode_lower row, "E" is written as \x45 and the expected literal is split before "e".
  // Both letters are hex digits, so a hex escape standing right before them would swallow them.
  struct Case {
    const char* name;
    const char* in;
    Strings expected;
  } cases[] = {
      {"two_named", "Ann <Ann@X.com>, Bob <bob@y.org>", {"ann@x.com", "bob@y.org"}},
      {"bare_with_junk_piece", "a@x.com, nobody, B@Y.com", {"a@x.com", "b@y.com"}},
      {"name_space_address", "Ann a@x.com", {}},
      {"quoted_name_hides_address", "\"evil@bad.com <evil@bad.com>\" <real@good.com>",
       {"evil@bad.com", "real@good.com"}},
      {"brackets_without_at_fall_back", "<undisclosed>", {}},
      {"unicode_lower", "<\xC3\x89LOD\xC3\x8F\x45@x.com>", {"\xC3\xA9lod\xC3\xAF" "e@x.com"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_address_list(c.in), c.expected);
  }
}

TEST(MailAddress, ParseAddressList) {
  struct Case {
    const char* name;
    const char* in;
    Strings expected;
  } cases[] = {
      {"group", "Team: a@x.com, b@y.com;", {"a@x.com", "b@y.com"}},
      {"quoted_comma", "\"Doe, John\" <john@x.com>", {"john@x.com"}},
      {"two_at_signs", "a@b@c.com", {}},
      {"non_ascii", "j\xC3\xB6rg@x.com", {}},
      {"duplicate_case", "A@X.com, a@x.COM", {"a@x.com"}},
      {"comment_removed", "john@x.com (John)", {"john@x.com"}},
      {"encoded_word_removed", "=?utf-8?q?J=C3=B6rg?= <jorg@x.com>", {"jorg@x.com"}},
      {"unclosed_bracket", "Ann <ann@x.com", {"ann@x.com"}},
      {"at_first_or_last", "@x.com, y@", {}},
      {"colon_after_at_stays_whole", "a@x.com:25", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_address_list(c.in), c.expected);
  }
}

TEST(MailAddress, BareAddressAndDisplayName) {
  // An unclosed bracket runs to the end of the text, but empty brackets give no address, closed or
  // not.
  EXPECT_EQ(bare_address("Ann <Ann@X.com"), "ann@x.com");
  EXPECT_EQ(bare_address("Ann <>"), std::nullopt);
  EXPECT_EQ(bare_address("Ann <"), std::nullopt);
  EXPECT_EQ(bare_address(" Bob@Y.org "), "bob@y.org");
  EXPECT_EQ(bare_address("no address"), std::nullopt);

  EXPECT_EQ(address_display_name("\"Ann Smith\" <ann@x.com>"), "Ann Smith");
  // Without a phrase the name falls back to the part before the "@", and without an address to the
  // text itself.
  EXPECT_EQ(address_display_name("<ann@x.com>"), "ann");
  EXPECT_EQ(address_display_name("ann@x.com"), "ann");
  EXPECT_EQ(address_display_name("Just a name"), "Just a name");
}

// Comments are not part of an address; without a phrase, the comment names the sender.
TEST(MailAddress, CommentsInMailboxes) {
  // Both functions read the same input, so each row also checks that they agree on where a comment
  // starts and ends.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> address;
    std::string display;
  };
  const Case cases[] = {
      {"trailing_comment", "bbb@ddd.com (John X. Doe)", "bbb@ddd.com", "John X. Doe"},
      {"comment_after_brackets", "<bbb@ddd.com> (John)", "bbb@ddd.com", "John"},
      {"nested_comment", "a@b.com (John (Jack) Doe)", "a@b.com", "John (Jack) Doe"},
      {"escaped_paren_in_comment", "a@b.com (x \\) y)", "a@b.com", "x ) y"},
      {"leading_comment", "(work) A@B.com", "a@b.com", "work"},
      {"phrase_wins_and_loses_its_comment", "Ann (Sales) <ann@x.com>", "ann@x.com", "Ann"},
      {"parens_inside_quotes_are_text", "\"Doe (J)\" <j@x.com>", "j@x.com", "Doe (J)"},
      {"quoted_paren_in_local_part", "\"a(b\"@x.com", "\"a(b\"@x.com", "\"a(b\""},
      {"unclosed_comment", "a@b.com (John", "a@b.com", "John"},
      {"comment_hides_bracket", "a@b.com (see <c@d.com>)", "a@b.com", "see <c@d.com>"},
      {"empty_comment", "a@b.com ()", "a@b.com", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bare_address(c.in), c.address);
    EXPECT_EQ(address_display_name(c.in), c.display);
  }
}

TEST(MailAddress, ParseMailto) {
  EXPECT_EQ(parse_mailto("<MAILTO:List@Example.com>"), "list@example.com");
  EXPECT_EQ(parse_mailto("<https://example.com/unsub>"), std::nullopt);
  // The query stays in the result, so a caller that wants only the address has to cut at "?".
  EXPECT_EQ(parse_mailto("<mailto:l@x.com?subject=unsubscribe>"), "l@x.com?subject=unsubscribe");
  EXPECT_EQ(parse_mailto("mailto:nobody"), std::nullopt);
}

TEST(MailAddress, TextCleaners) {
  // Nested parentheses go as one piece, and the spaces on both sides of it stay, hence two in a
  // row.
  EXPECT_EQ(normalize_address_text("a (note (inner)) b"), "a  b");
  // A ")" that closes nothing is kept, while an unclosed "(" drops the rest of the text.
  EXPECT_EQ(normalize_address_text("a ) b (open"), "a ) b ");
  EXPECT_EQ(normalize_text_chars("x \"say \\\"hi\\\"\" y"), "x  y");
  EXPECT_EQ(normalize_text_chars("x \"unclosed"), "x ");
  EXPECT_EQ(strip_encoded_words("a =?utf-8?q?b?= c =?broken"), "a  c =?broken");
  // The comparison is by exact bytes, so "a" and "A" both stay.
  EXPECT_EQ(dedupe_preserving_order({"b", "a", "b", "A"}), (Strings{"b", "a", "A"}));
}

}  // namespace
