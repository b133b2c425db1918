// The shared text and base64 helpers: the cases where callers used to differ.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "support/simd_levels.hpp"
#include "util/text.hpp"

using namespace tovrand;

TEST(UtilText, TrimReadsIllFormedBytesAsText) {
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii_and_unicode_space", "\t\xC2\xA0 a b\xE2\x80\x83\xE3\x80\x80\n", "a b"},
      {"zero_width_space_is_not_white_space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"overlong_space_kept", "\xC0\xA0" "a", "\xC0\xA0" "a"},
      {"truncated_em_space_kept", "a \xE2\x80", "a \xE2\x80"},
      {"ill_formed_tail_before_space", "a\xE2\x80\x0A", "a\xE2\x80"},
      {"stray_continuation_kept", "\x85" "a\x85", "\x85" "a\x85"},
      {"only_space", " \xC2\x85\xE2\x80\xA8 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.in), c.expected);
  }
}

TEST(UtilText, LossyReadingAndLowerCase) {
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
  EXPECT_TRUE(text::valid_utf8(std::string(40, 'x') + "\xC3\xA9"));
  EXPECT_FALSE(text::valid_utf8(std::string(40, 'x') + "\xED\xA0\x80"));  // a surrogate
  // ASCII runs are skipped in blocks: a sequence at or across any block edge, good or bad.
  for (std::size_t at : {0, 1, 14, 15, 16, 31, 62, 63, 64, 65, 127, 130}) {
    SCOPED_TRACE(at);
    std::string good(140, 'x'), bad(140, 'x'), cut(at, 'x');
    good.replace(at, 2, "\xC3\xA9");
    bad.replace(at, 1, "\x80");
    EXPECT_TRUE(text::valid_utf8(good));
    EXPECT_FALSE(text::valid_utf8(bad));
    EXPECT_FALSE(text::valid_utf8(cut + "\xE2\x82"));  // cut off at the end
  }
  EXPECT_EQ(text::to_lower("\xC3\x84RGER \xC4\xB0stanbul \xCE\xA3"), "\xC3\xA4rger i\xCC\x87stanbul \xCF\x83");
  EXPECT_EQ(text::to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

// The vector UTF-8 check judges every sequence as the byte-by-byte one does: every one- and
// two-byte sequence, three- and four-byte ones over every lead and second byte, at each
// position of a block and across block edges, and random text with random bytes broken.
class UtilUtf8 : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, UtilUtf8, test::kSimdLevels, test::simd_level_name);

TEST_P(UtilUtf8, VectorCheckAgreesWithTheByteByByteOne) {
  const simd::Level level = GetParam();
  auto reference = [](const std::string& s) {
    simd::limit(simd::Level::Sse2);
    const bool valid = text::valid_utf8(s);
    return valid;
  };
  auto check = [&](const std::string& seq) {
    for (std::size_t at : {0, 1, 13, 14, 15, 16, 30, 31, 35}) {
      for (std::size_t total : {at + seq.size(), at + seq.size() + 1, std::size_t{40}, std::size_t{70}}) {
        if (total < at + seq.size()) continue;
        std::string s(total, 'a');
        s.replace(at, seq.size(), seq);
        const bool want = reference(s);
        simd::limit(level);
        ASSERT_EQ(text::valid_utf8(s), want) << testing::PrintToString(s);
      }
    }
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      check(two);
      if (a >= 0xE0) {
        check(two + "\x80");
        check(two + "\xBF");
        if (a >= 0xF0) {
          check(two + "\x80\x80");
          check(two + "\xBF\x41");
        }
      }
    }
  }
  std::uint64_t seed = 7;
  const std::vector<std::string> pieces = {"a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\xA7", "xyz", "\n"};
  for (int round = 0; round < 3'000; ++round) {
    std::string s;
    while (s.size() < 20 + round % 90) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      s += pieces[(seed >> 33) % pieces.size()];
    }
    if (round % 2 == 1) s[(seed >> 20) % s.size()] = static_cast<char>(seed >> 40);
    const bool want = reference(s);
    simd::limit(level);
    ASSERT_EQ(text::valid_utf8(s), want) << testing::PrintToString(s);
  }
}

// Every vector form: compares, table lookups by byte shuffles, and 32-byte lookups.
class UtilBase64 : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, UtilBase64, test::kSimdLevels, test::simd_level_name);

TEST_P(UtilBase64, StandardSymbolsOnlyEveryByteAtEveryLane) {
  const std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  EXPECT_TRUE(base64::standard_symbols_only(""));
  EXPECT_EQ(base64::standard_symbols_span(""), 0u);
  for (int b = 0; b < 256; ++b) {
    const bool want = symbols.find(static_cast<char>(b)) != std::string_view::npos;
    for (std::size_t at : {0, 7, 15, 16, 31, 39}) {
      std::string line(40, 'Q');
      line[at] = static_cast<char>(b);
      ASSERT_EQ(base64::standard_symbols_only(line), want) << b << " at " << at;
      ASSERT_EQ(base64::standard_symbols_span(line), want ? 40 : at) << b << " at " << at;
    }
  }
}

// Lines of one length measured at once: the run stops before the first line of another
// length or line break, or with any other byte, wherever in a block it falls; a first line
// shorter than a block, or with no line break, gives none. Checked against a reading line by
// line on 76-symbol lines (CR LF and LF) with one byte changed at every place.
TEST_P(UtilBase64, EvenLinesStopBeforeTheFirstLineOfAnotherShape) {
  const std::size_t block = simd::wide() ? 32 : 16;
  auto by_line = [&](std::string_view t) -> std::size_t {
    const std::size_t len = base64::standard_symbols_span(t);
    if (len < block || len == t.size()) return 0;
    const std::string_view brk = t.substr(len).starts_with("\r\n") ? "\r\n" : t[len] == '\n' ? "\n" : "";
    if (brk.empty()) return 0;
    std::size_t whole = 0;
    while (whole + len + brk.size() <= t.size() && base64::standard_symbols_only(t.substr(whole, len)) &&
           t.substr(whole + len, brk.size()) == brk)
      whole += len + brk.size();
    return whole;
  };
  EXPECT_EQ(base64::standard_even_lines(""), 0u);
  EXPECT_EQ(base64::standard_even_lines("QUJD\r\nQUJD\r\nQUJD\r\n"), 0u);
  EXPECT_EQ(base64::standard_even_lines(std::string(100, 'Q')), 0u);
  for (std::string_view brk : {"\r\n", "\n"}) {
    std::string text;
    for (int k = 0; k < 5; ++k) text += std::string(76, static_cast<char>('A' + k)) + std::string(brk);
    text += "QUJD" + std::string(brk) + "--b\n";
    ASSERT_EQ(base64::standard_even_lines(text), 5 * (76 + brk.size()));
    for (const char bad : {'\r', '\n', '-', ' ', '=', '\x80', 'Q'}) {
      for (std::size_t at = 0; at < 5 * (76 + brk.size()); ++at) {
        std::string t = text;
        t[at] = bad;
        ASSERT_EQ(base64::standard_even_lines(t), by_line(t)) << "byte " << int(bad) << " at " << at;
      }
    }
  }
}

// Long texts are decoded sixteen symbols at a time; every byte value, every symbol at every
// lane, and a foreign byte anywhere give what the one-quad-at-a-time reading gives.
TEST_P(UtilBase64, LongTextsDecodeAndFailAsShortOnesDo) {
  using namespace base64;
  std::string bytes;
  for (int k = 0; k < 3 * 256; ++k) bytes.push_back(static_cast<char>((k * 7 + k / 256) & 0xFF));
  for (std::size_t n = 0; n <= bytes.size(); n += n < 80 ? 1 : 61) {
    const std::string part = bytes.substr(0, n);
    ASSERT_EQ(try_decode(encode(part, Alphabet::Standard, Padding::Required), Alphabet::Standard, Padding::Required),
              part)
        << n;
  }
  const std::string text = encode(bytes.substr(0, 96), Alphabet::Standard, Padding::Required);  // 128 symbols
  for (const char bad : {'-', '_', '=', ' ', '.', '\x80', '\xff', '\0', '*', ':', '@', '[', '`', '{'}) {
    for (std::size_t at = 0; at < text.size(); at += 5) {
      std::string t = text;
      t[at] = bad;
      auto r = decode(t, Alphabet::Standard, Padding::Required);
      ASSERT_FALSE(r) << at;
      ASSERT_EQ(r.error(), "Invalid symbol " + std::to_string(static_cast<unsigned char>(bad)) + ", offset " +
                               std::to_string(at) + ".");
    }
  }
}

TEST_P(UtilBase64, CanonicalFormsOnly) {
  using namespace base64;
  EXPECT_EQ(try_decode("aGk=", Alphabet::Standard, Padding::Required), "hi");
  EXPECT_EQ(try_decode("-_8", Alphabet::UrlSafe, Padding::None), std::string("\xfb\xff", 2));
  EXPECT_EQ(try_decode("", Alphabet::Standard, Padding::Required), "");
  struct Bad {
    const char* in;
    Alphabet alphabet;
    Padding padding;
    const char* error;
  };
  const Bad bad[] = {
      {"aGk", Alphabet::Standard, Padding::Required, "Invalid padding"},
      {"aGk==", Alphabet::Standard, Padding::Required, "Invalid padding"},
      {"a=Gk", Alphabet::Standard, Padding::Required, "Invalid symbol 61, offset 1."},
      {"aGl=", Alphabet::Standard, Padding::Required, "Invalid last symbol 108, offset 2."},
      {"aGk=", Alphabet::UrlSafe, Padding::None, "Invalid symbol 61, offset 3."},
      {"aGk+", Alphabet::UrlSafe, Padding::None, "Invalid symbol 43, offset 3."},
      {"a", Alphabet::UrlSafe, Padding::None, "Invalid input length."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto r = decode(b.in, b.alphabet, b.padding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
    EXPECT_FALSE(try_decode(b.in, b.alphabet, b.padding));
  }
  for (std::string s : {"", "h", "hi", "hi!", "\xfb\xff\xfe\x00"}) {
    EXPECT_EQ(try_decode(encode(s, Alphabet::UrlSafe, Padding::None), Alphabet::UrlSafe, Padding::None), s);
    EXPECT_EQ(try_decode(encode(s, Alphabet::Standard, Padding::Required), Alphabet::Standard, Padding::Required), s);
  }
}
