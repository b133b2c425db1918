// Body text, automation markers, List-Id, unsubscribe links and the subscription score.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "mail/internal.hpp"
#include "support/simd_levels.hpp"

using namespace tovrand;
using namespace tovrand::mail;
using Strings = std::vector<std::string>;

namespace {

std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (s.size() - i == 1) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// Base64 text cut into lines of 76 characters.
std::string b64_lines(std::string_view s) {
  std::string one = b64(s), out;
  for (std::size_t i = 0; i < one.size(); i += 76) out += one.substr(i, 76) + "\r\n";
  return out;
}

TEST(MailBody, ExtractBodyText) {
  EXPECT_EQ(extract_body_text("From: a\n\nhello\n"), "hello");
  EXPECT_EQ(extract_body_text("From: a\r\n\r\n  hi there \r\n"), "hi there");
  EXPECT_EQ(extract_body_text("From: a\nTo: b"), std::nullopt);
  EXPECT_EQ(extract_body_text("From: a\n\n \t\r\n "), std::nullopt);
  // CR LF CR LF wins over an earlier LF LF.
  EXPECT_EQ(extract_body_text("A: 1\n\nB\r\n\r\nC"), "C");

}

// The 500,000-character cut, with the characters counted by each vector form.
class MailBodyCut : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, MailBodyCut, test::kSimdLevels, test::simd_level_name);

TEST_P(MailBodyCut, CutsAfterTheFiveHundredThousandthCharacter) {
  std::string head = "From: a\n\n";
  EXPECT_EQ(extract_body_text(head + std::string(500'000, 'x'))->size(), 500'000u);
  EXPECT_EQ(extract_body_text(head + std::string(500'001, 'x'))->size(), 500'000u);
  std::string two_byte;
  for (int i = 0; i < 300'000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(extract_body_text(head + two_byte)->size(), 600'000u);  // fewer than 500,000 characters
  std::string long_two_byte;
  for (int i = 0; i < 500'001; ++i) long_two_byte += "\xC3\xA9";
  EXPECT_EQ(extract_body_text(head + long_two_byte)->size(), 1'000'000u);
  // The cut at every offset against a block of the count: one-, two-, three- and four-byte
  // characters around the 500,000th.
  for (std::size_t lead = 499'980; lead < 500'000; lead += 3) {
    SCOPED_TRACE(lead);
    std::string body(lead, 'x');
    for (int i = 0; i < 10; ++i) body += "\xC3\xA9" "a\xE2\x82\xAC" "\xF0\x9F\x98\x80";
    std::size_t cut = 0, chars = 0;
    while (cut < body.size() && !(chars == 500'000 && (static_cast<unsigned char>(body[cut]) & 0xC0) != 0x80)) {
      if ((static_cast<unsigned char>(body[cut]) & 0xC0) != 0x80) ++chars;
      ++cut;
    }
    EXPECT_EQ(extract_body_text(head + body), body.substr(0, cut));
  }
}

TEST(MailBody, AutomationMarkers) {
  struct Case {
    const char* name;
    const char* raw;
    AutomationMarkers expected;
  } cases[] = {
      {"auto_submitted_no", "Auto-Submitted: No\n\n", {false, false}},
      {"auto_generated", "Auto-Submitted: auto-generated\n\n", {true, false}},
      {"own_marker", "X-Tovrand-Auto: 1\n\n", {true, false}},
      {"no_wins_over_marker_missing", "Auto-Submitted: no\nX-Tovrand-Auto: \n\n", {false, false}},
      {"precedence_bulk", "Precedence: Bulk\n\n", {false, true}},
      {"precedence_list_junk", "Precedence: junk\n\n", {false, true}},
      {"precedence_first_class", "Precedence: first-class\n\n", {false, false}},
      {"precedence_prefix_only", "Precedence: bulky\n\n", {false, false}},
      {"header_in_body_ignored", "From: a\n\nPrecedence: bulk\n", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_auto_submitted(std::string_view(c.raw)), c.expected);
  }
}

TEST(MailBody, ListId) {
  EXPECT_EQ(extract_list_id("List-Id: Weekly News <news.example.com>\n\n"), "news.example.com");
  EXPECT_EQ(extract_list_id("list-id:  plain.example.com \n\n"), "plain.example.com");
  EXPECT_EQ(extract_list_id("List-Id: <>\n\n"), std::nullopt);
  EXPECT_EQ(extract_list_id("From: a\n\nList-Id: <x.y>\n"), std::nullopt);
  EXPECT_EQ(extract_list_id("List-Id: A <B.c> <d>\n\n"), "B.c> <d");
  EXPECT_EQ(extract_list_id("List-Id: x >y< z\n\n"), "x >y< z");
}

TEST(MailUnsubscribe, HeaderLinks) {
  std::string raw =
      "List-Unsubscribe: <mailto:leave@x.com>,\r\n <https://x.com/u?id=1>\r\nFrom: a@x.com\r\n\r\nHello\r\n";
  EXPECT_EQ(extract_unsubscribe_links(raw), (Strings{"https://x.com/u?id=1"}));

  EXPECT_TRUE(extract_unsubscribe_links("List-Unsubscribe: <https://localhost/u>\n\nx").empty());
  EXPECT_EQ(extract_unsubscribe_links("List-Unsubscribe: <https://x.com/u>, <mailto:a@b.c>\n\nx"),
            (Strings{"https://x.com/u"}));
}

TEST(MailUnsubscribe, PlainTextWindow) {
  std::string near = "From: a\n\nTo leave, Unsubscribe here: https://x.com/a and http://y.org/b\n";
  EXPECT_EQ(extract_unsubscribe_links(near), (Strings{"https://x.com/a", "http://y.org/b"}));

  std::string far = "From: a\n\nunsubscribe" + std::string(2'000, ' ') + "https://x.com/far\n";
  EXPECT_TRUE(extract_unsubscribe_links(far).empty());

  // The window is 500 bytes on each side of the link.
  std::string edge = "From: a\n\nunsubscribe" + std::string(500 - std::string("unsubscribe").size(), ' ') +
                     "https://x.com/edge\n";
  EXPECT_EQ(extract_unsubscribe_links(edge), (Strings{"https://x.com/edge"}));
  std::string just_out = "From: a\n\nunsubscribe" + std::string(501 - std::string("unsubscribe").size(), ' ') +
                         "https://x.com/out\n";
  EXPECT_TRUE(extract_unsubscribe_links(just_out).empty());
}

TEST(MailUnsubscribe, QuotedPrintableAnchor) {
  std::string raw =
      "From: a\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>Hi</p><a href=3D\"https://x.com/unsub?a=3D1&b=\r\n=3D2\">Unsubscribe</a>\r\n";
  EXPECT_EQ(extract_unsubscribe_links(raw), (Strings{"https://x.com/unsub?a=1&b=2"}));
}

// Quoted-printable bodies as the link search reads them: a run of escapes is decoded as one
// piece of UTF-8 (its ill-formed parts each become U+FFFD), anything that is not an escape
// stands as it is, and soft line breaks join a run across lines. Each case is also tried
// behind 1 to 40 bytes of plain text, so runs start and end at every place in a block.
TEST(MailUnsubscribe, QuotedPrintableRuns) {
  const std::string head = "From: a\nContent-Transfer-Encoding: quoted-printable\n\n";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf=C3=A9 =c3=a9", "caf\xC3\xA9 \xC3\xA9"},
      {"a=3Db=3D=3Dc", "a=b==c"},
      {"=FF=41z", fffd + "Az"},
      {"x=C3 y", "x" + fffd + " y"},
      {"=E2=82=AC=E2=82", "\xE2\x82\xAC" + fffd},
      {"=F0=9F=93=A7!", "\xF0\x9F\x93\xA7!"},
      {"=ED=A0=80", fffd + fffd + fffd},
      {"=E0=A0=80=EF=BF=BD=C2=80=DF=BF", "\xE0\xA0\x80\xEF\xBF\xBD\xC2\x80\xDF\xBF"},
      {"=C1=81=E1=80", fffd + fffd + fffd},
      {"a = b =G1 =4", "a = b =G1 =4"},
      {"==41=", "=A"},
      {"=C3=\n=A9 soft=\nbreak", "\xC3\xA9 softbreak"},
      {"=C=\n3x", fffd + "x"},
      {"\xC3\xA9 raw \xFF stays", "\xC3\xA9 raw \xFF stays"},
  };
  for (const auto& [qp, want] : cases) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      const std::string pad(lead, 'p');
      SCOPED_TRACE(testing::Message() << qp << " after " << lead);
      EXPECT_EQ(decode_body_for_links(head + pad + qp + "\n"), head + pad + want + "\n");
    }
  }
}

// Random bodies of escapes, soft and hard line breaks, stray CRs and "=", and lines that
// start with the boundary, against the plain reading: physical lines (a CR before LF
// dropped) joined at soft breaks, up to the first boundary line, each logical line decoded
// run by run; the lines from the boundary on stand as they are.
TEST(MailUnsubscribe, QuotedPrintableBodiesReadAsJoinedLines) {
  auto decode_line = [](std::string_view l) {
    std::string out;
    for (std::size_t i = 0; i < l.size();) {
      std::string run;
      while (i + 2 < l.size() && l[i] == '=' && detail::is_hex(l[i + 1]) && detail::is_hex(l[i + 2])) {
        run.push_back(static_cast<char>(detail::hex_val(l[i + 1]) * 16 + detail::hex_val(l[i + 2])));
        i += 3;
      }
      if (!run.empty()) out += text::utf8_lossy(run);
      else out.push_back(l[i++]);
    }
    return out;
  };
  auto reference = [&](std::string_view body) {
    std::vector<std::pair<std::string, bool>> lines;  // physical lines, and whether LF ended them
    for (std::size_t pos = 0; pos < body.size();) {
      std::size_t nl = body.find('\n', pos);
      std::size_t e = nl == std::string_view::npos ? body.size() : nl;
      std::size_t ce = nl != std::string_view::npos && e > pos && body[e - 1] == '\r' ? e - 1 : e;
      lines.emplace_back(std::string(body.substr(pos, ce - pos)), nl != std::string_view::npos);
      pos = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    std::string out;
    std::size_t k = 0;
    while (k < lines.size() && !lines[k].first.starts_with("--b1")) {
      std::string joined;
      bool soft = false;
      do {
        const auto& [l, terminated] = lines[k++];
        soft = terminated && l.ends_with('=');
        joined += soft ? l.substr(0, l.size() - 1) : l;
      } while (soft && k < lines.size() && !lines[k].first.starts_with("--b1"));
      out += decode_line(joined) + "\n";
    }
    for (; k < lines.size(); ++k) out += lines[k].first + "\n";
    return out;
  };
  const std::vector<std::string> pieces = {"=",   "=C3", "=A9", "=3D", "=e2", "=82", "=AC", "=FF", "=4", "=G",
                                           "a",   "bc",  " ",   "\r",  "\n",  "\r\n", "=\n", "=\r\n", "--b1",
                                           "--x", "\xC3\xA9", "0123456789abcdefghij"};
  const std::string head = "From: a\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\n"
                           "Content-Transfer-Encoding: quoted-printable\n\n";
  std::uint64_t seed = 42;
  for (int round = 0; round < 4000; ++round) {
    std::string body;
    const int count = static_cast<int>(seed % 60);
    for (int k = 0; k < count; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      body += pieces[(seed >> 33) % pieces.size()];
    }
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    ASSERT_EQ(decode_body_for_links(head + body), head + reference(body)) << testing::PrintToString(body);
  }
}

// A boundary named in any letter case, at the start of its line or after other parameters,
// ends a quoted-printable body even after a soft line break; "boundary" without "=" names
// none.
TEST(MailUnsubscribe, QuotedPrintableEndsAtADeclaredBoundary) {
  for (std::string_view param : {"boundary=b1", "BoUnDaRy=\"b1\"", "charset=x; boundary=b1", "\tboundary=b1"}) {
    const std::string raw = "From: a\nContent-Type: multipart/mixed;\n " + std::string(param) +
                            "\n\n--b1\nContent-Transfer-Encoding: quoted-printable\n\nabc=\n--b1\nafter\n";
    const std::string d = decode_body_for_links(raw);
    EXPECT_TRUE(d.ends_with("\n\nabc\n--b1\nafter\n")) << param << "\n" << d;
  }
  const std::string none = "From: a\nX-Note: boundary b1\n\n--b1\nContent-Transfer-Encoding: quoted-printable\n\n"
                           "abc=\n--b1\nafter\n";
  EXPECT_TRUE(decode_body_for_links(none).ends_with("\n\nabc--b1\nafter\n"));
  // On a line of its own kind, anywhere in it, with CR LF or LF line ends.
  for (std::string_view eol : {"\n", "\r\n"}) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      const std::string e(eol);
      const std::string raw = "From: a" + e + "X-Note: " + std::string(lead, 'x') + "; a=b; BOUNDARY=b1" + e + e +
                              "--b1" + e + "Content-Transfer-Encoding: quoted-printable" + e + e + "abc=" + e +
                              "--b1" + e + "after" + e;
      EXPECT_TRUE(decode_body_for_links(raw).ends_with("\n\nabc\n--b1\nafter\n")) << lead;
    }
  }
}

TEST(MailUnsubscribe, Base64Parts) {
  // The part's last line ends in "==" padding: joining soft line breaks must not reach into
  // base64 bodies, or the part stops decoding.
  std::string html = "<html><a href='https://news.example.com/prefs'>Manage preferences</a></html>";
  std::string raw =
      "From: a\r\nContent-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64_lines(html) + "--b1--\r\n";
  EXPECT_EQ(extract_unsubscribe_links(raw), (Strings{"https://news.example.com/prefs"}));

  std::string broken =
      "From: a\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD!!\r\n";
  EXPECT_TRUE(extract_unsubscribe_links(broken).empty());

  // A UTF-16 part: the phrase and the link appear only once the charset is decoded.
  std::string utf16;
  for (char c : std::string("Unsubscribe: https://x.com/u16")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::string wide = "From: a\r\nContent-Type: text/plain; charset=\"UTF-16LE\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines(utf16);
  EXPECT_EQ(extract_unsubscribe_links(wide), (Strings{"https://x.com/u16"}));

  // UTF-8 parts are read with each ill-formed byte as U+FFFD; Latin-1 parts are converted.
  auto part = [](std::string_view charset, std::string_view text) {
    return "From: a\r\nContent-Type: text/plain; charset=" + std::string(charset) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64_lines(text) + "\r\nafter\r\n";
  };
  const std::string utf8 = decode_body_for_links(part("utf-8", "caf\xC3\xA9 \xFF end"));
  EXPECT_TRUE(utf8.ends_with("\n\ncaf\xC3\xA9 \xEF\xBF\xBD end\n\nafter\n")) << utf8;
  const std::string latin1 = decode_body_for_links(part("iso-8859-1", "caf\xE9 end"));
  EXPECT_TRUE(latin1.ends_with("\n\ncaf\xC3\xA9 end\n\nafter\n")) << latin1;
}

TEST(MailUnsubscribe, AnchorsAndOrder) {
  std::string raw = "From: a\n\n<a\nhref=https://x.com/one class=z>Opt out</a>\n";
  EXPECT_EQ(extract_unsubscribe_links(raw), (Strings{"https://x.com/one"}));

  // The same link from the header, the text and an anchor stands once, where first found.
  std::string dup = "List-Unsubscribe: <https://x.com/u>\n\nunsubscribe https://x.com/u "
                    "<a href=\"https://x.com/u\">unsubscribe</a> <A HREF=\"https://x.com/v\">Unsubscribe</A>\n";
  EXPECT_EQ(extract_unsubscribe_links(dup), (Strings{"https://x.com/u", "https://x.com/v"}));

  // Anchor text without a phrase gives nothing.
  EXPECT_TRUE(extract_unsubscribe_links("From: a\n\n<a href=\"https://x.com/a\">Read more</a>").empty());
  // A quoted href keeps its spaces (the plain-text pass stops at the space); without "="
  // after "href" the anchor gives nothing of its own.
  EXPECT_EQ(extract_unsubscribe_links("From: a\n\n<a href=\"https://x.com/a b\">remove me</a>"),
            (Strings{"https://x.com/a", "https://x.com/a b"}));
  EXPECT_EQ(extract_unsubscribe_links("From: a\n\n<a href \"https://x.com/a b\">remove me</a>"),
            (Strings{"https://x.com/a"}));
}

// An anchor opens with "<a" and a space, tab or line feed, in either letter case, wherever
// it stands; "<ab", "<a>" and "<a\r" open none. (The href's space tells the anchor's link
// from the plain-text one, which stops at the space.)
class MailAnchors : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, MailAnchors, test::kSimdLevels, test::simd_level_name);

TEST_P(MailAnchors, AnchorOpensAtEveryPlace) {
  const std::string tail = "href=\"https://x.com/a b\">unsubscribe</a>\n";
  for (std::string_view open : {"<a ", "<A\t", "<a\n"}) {
    for (std::size_t lead = 0; lead <= 70; ++lead) {
      SCOPED_TRACE(testing::Message() << lead);
      const std::string before = "From: a\n\n<ab <a><a\r" + std::string(lead, 'x');
      EXPECT_EQ(extract_unsubscribe_links(before + std::string(open) + tail),
                (Strings{"https://x.com/a", "https://x.com/a b"}));
      EXPECT_EQ(extract_unsubscribe_links(before + "<ab " + tail), Strings{"https://x.com/a"});
    }
  }
}

TEST(MailUnsubscribe, PushLinkCandidate) {
  LinkList list;
  push_link_candidate(list, "  <https://x.com/a>,; ");
  push_link_candidate(list, "https://nodot/a");
  push_link_candidate(list, "ftp://x.com/a");
  push_link_candidate(list, "HTTPS://x.com/b");
  push_link_candidate(list, "https://user@x.com:8080/c");
  push_link_candidate(list, "https://x_y.com/d");
  push_link_candidate(list, "https://x.com/a");
  EXPECT_EQ(list.links, (Strings{"https://x.com/a", "https://user@x.com:8080/c"}));
}

TEST(MailUnsubscribe, OneClick) {
  struct Case {
    const char* name;
    const char* raw;
    std::optional<std::string> expected;
  } cases[] = {
      {"basic",
       "List-Unsubscribe: <mailto:a@b.c>, <https://x.com/oc>\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n\n",
       "https://x.com/oc"},
      {"loose_spelling", "List-Unsubscribe: <https://x.com/oc>\nlist-unsubscribe-post: list-unsubscribe = one-click\n\n",
       "https://x.com/oc"},
      {"http_only", "List-Unsubscribe: <http://x.com/oc>, <mailto:a@b.c>\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n\n",
       std::nullopt},
      {"no_post", "List-Unsubscribe: <https://x.com/oc>\n\n", std::nullopt},
      {"last_value_wins",
       "List-Unsubscribe: <https://x.com/first>\nList-Unsubscribe: <https://x.com/second>\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\n",
       "https://x.com/second"},
      {"folded", "List-Unsubscribe:\r\n <https://x.com/f>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\n",
       "https://x.com/f"},
      {"body_ignored", "From: a\n\nList-Unsubscribe: <https://x.com/oc>\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_click_unsubscribe_url(c.raw), c.expected);
  }
}

TEST(MailUnsubscribe, HostileInputIsLinear) {
  std::string open_anchors = "From: a\n\nunsubscribe ";
  for (int i = 0; i < 100'000; ++i) open_anchors += "<a >";
  EXPECT_TRUE(extract_unsubscribe_links(open_anchors).empty());

  std::string no_gt = "From: a\n\nunsubscribe ";
  for (int i = 0; i < 100'000; ++i) no_gt += "<a x ";
  EXPECT_TRUE(extract_unsubscribe_links(no_gt).empty());

  std::string links = "From: a\n\n";
  for (int i = 0; i < 100'000; ++i) links += "http://x.com/" + std::to_string(i) + " ";
  EXPECT_TRUE(extract_unsubscribe_links(links).empty());  // no phrase anywhere

  std::string base64_parts = "From: a\n\n";
  for (int i = 0; i < 50'000; ++i) base64_parts += "Content-Transfer-Encoding: base64\n\nQUJD\n";
  EXPECT_TRUE(extract_unsubscribe_links(base64_parts).empty());
}

std::string newsletter(std::string extra_headers, std::string subject, std::string body) {
  return "From: News <news@x.com>\r\nList-Unsubscribe: <https://x.com/u>\r\nList-Id: <n.x.com>\r\n" + extra_headers +
         "Subject: " + subject + "\r\n\r\n" + body;
}

TEST(MailScore, Table) {
  Settings s;
  s.bulk_sender_domains = {"mcsv.net", "sendgrid.net"};
  set_settings(s);
  const std::string full = "Precedence: bulk\r\nFeedback-ID: 1:2\r\nX-Mailer: MailChimp Mailer\r\n"
                           "Return-Path: <bounce@mail123.mcsv.net>\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int expected;
  } cases[] = {
      {"newsletter_all_headers", newsletter(full, "Weekly", "Hello"), 170},
      {"plus_auto_generated", newsletter(full + "Auto-Submitted: auto-generated\r\n", "Weekly", "Hello"), 180},
      {"security_subject", newsletter("", "Your verification code", "Hi"), -10},
      {"transactional_once", newsletter("", "Shipped", "Your order has shipped, tracking number 1"), 30},
      {"plain", "From: a@b.c\r\nSubject: hi\r\n\r\nhello", 0},
      {"all_negative", "From: a\r\n\r\npassword reset receipt lab results", -240},
      {"mfa_needs_spaces", "Subject: MFA: enabled\r\n\r\nx", 0},
      {"mfa_with_spaces", "Subject: your mfa code\r\n\r\nx", -100},
      {"empty_x_mailer_falls_back", "X-Mailer:\r\nUser-Agent: Klaviyo\r\n\r\nx", 10},
      {"list_unsubscribe_folded_after_name", "List-Unsubscribe:\r\n <https://x.com/u>\r\n\r\nx", 0},
      {"post_header_counts_as_list_unsubscribe", "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nx", 50},
      {"no_separator_body_only", "password reset", -100},
      {"no_separator_headers_ignored", "List-Id: <a.b>", 0},
      {"unicode_lowercase_kelvin", "X-Mailer: \xE2\x84\xAAlaviyo\r\n\r\nx", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_score(c.raw), c.expected);
  }
  // A security phrase after the first 5,000 bytes of the body does not count.
  EXPECT_EQ(subscription_score("From: a\r\n\r\n" + std::string(5'000, 'x') + " verification code"), 0);
  EXPECT_EQ(subscription_score("From: a\r\n\r\n" + std::string(4'970, 'x') + " verification code"), -100);
  set_settings(Settings{});
}

TEST(MailScore, HeaderValue) {
  EXPECT_EQ(score_header_value("subject: a\r\nlist-id: <x>\r\n", "list-id"), "<x>");
  EXPECT_EQ(score_header_value("subjective:: b\n", "subject"), "ive:: b");
  EXPECT_EQ(score_header_value("x: 1\n", "list-id"), "");
}

}  // namespace

namespace {

// The phrase search skips ahead several bytes at a time; every occurrence must still be
// found, in text order, whatever surrounds it. Every vector search: by byte pairs sixteen
// windows at a time, and by byte triples thirty-two at a time.
class MailPhraseSearch : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, MailPhraseSearch, test::kSimdLevels, test::simd_level_name);

// A text of `parts` pieces drawn by a small linear congruential generator.
std::string random_pieces(const std::vector<std::string>& pieces, std::uint64_t& seed, int parts) {
  std::string text;
  for (int k = 0; k < parts; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    text += pieces[(seed >> 33) % pieces.size()];
  }
  return text;
}

// Every (start, length) where a phrase starts in the lower-cased text, in text order, and the
// tags (bit k for phrase k) of the phrases found.
struct NaiveHits {
  std::vector<std::pair<std::size_t, std::size_t>> at;
  unsigned tags = 0;
};
NaiveHits naive_hits(std::string_view text, const std::vector<std::string_view>& phrases) {
  const std::string lowered = detail::ascii_lower(text);
  NaiveHits hits;
  for (std::size_t i = 0; i < lowered.size(); ++i)
    for (std::size_t p = 0; p < phrases.size(); ++p)
      if (std::string_view(lowered).substr(i).starts_with(phrases[p])) {
        hits.at.emplace_back(i, phrases[p].size());
        hits.tags |= 1u << p;
      }
  return hits;
}

TEST_P(MailPhraseSearch, FindsWhatANaiveSearchFinds) {
  const detail::PhraseMatcher m{{"order #", 1}, {" mfa ", 2}, {"receipt", 4}, {"your order", 8}, {"opt-out", 16}};
  const std::vector<std::string_view> phrases = {"order #", " mfa ", "receipt", "your order", "opt-out"};
  const std::vector<std::string> pieces = {"ord", "er #", " m", "fa ", "rec", "eipt", "your ", "order", "opt-",
                                           "out", "x", "  ", "ORDER #", "Receipt", "\xC3\xA9", "r"};
  std::uint64_t seed = 12345;
  for (int round = 0; round < 2'000; ++round) {
    // Mostly short texts, and every tenth one long enough for sixteen-window steps.
    const int parts = round % 10 == 0 ? 60 + static_cast<int>(seed % 120) : 1 + static_cast<int>(seed % 12);
    const std::string text = random_pieces(pieces, seed, parts);
    std::vector<std::pair<std::size_t, std::size_t>> expected = naive_hits(text, phrases).at, found;
    m.for_each(text, true, [&](std::size_t start, std::size_t len) { found.emplace_back(start, len); });
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(found, expected) << text;
    // Without folding, only the bytes as they stand match.
    expected.clear();
    found.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
      for (std::string_view p : phrases)
        if (std::string_view(text).substr(i).starts_with(p)) expected.emplace_back(i, p.size());
    m.for_each(text, false, [&](std::size_t start, std::size_t len) { found.emplace_back(start, len); });
    ASSERT_TRUE(std::is_sorted(found.begin(), found.end())) << text;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(found, expected) << text;
  }
}

// Phrases of 7 to 24 bytes whose first words are words of prose: the filter also looks past
// the shortest phrase's end, where the short phrases let any byte pass. Long texts of their
// pieces, prose that starts like them, and letter cases, against a naive search.
TEST_P(MailPhraseSearch, PhrasesLongerThanTheShortestFindWhatANaiveSearchFinds) {
  const std::vector<std::string_view> phrases = {
      "unsubscribe",   "opt-out",           "opt out",        "manage preferences", "email preferences",
      "stop receiving", "remove me",        "subscription preferences", "manage subscription",
      "update preferences", "email settings"};
  const detail::PhraseMatcher m{{phrases[0], 1u << 0}, {phrases[1], 1u << 1}, {phrases[2], 1u << 2},
                                {phrases[3], 1u << 3}, {phrases[4], 1u << 4}, {phrases[5], 1u << 5},
                                {phrases[6], 1u << 6}, {phrases[7], 1u << 7}, {phrases[8], 1u << 8},
                                {phrases[9], 1u << 9}, {phrases[10], 1u << 10}};
  const std::vector<std::string> pieces = {"update ", "preferences", "story ", "email ", "settings", "opt",
                                           "-out", " out", "Manage ", "subscription", "stop ", "receiving",
                                           "remove ", "me", "UNSUBSCRIBE", "x", "\xC3\xA9", "optout ", "sub"};
  std::uint64_t seed = 4242;
  for (int round = 0; round < 1'500; ++round) {
    const std::string text = random_pieces(pieces, seed, 10 + static_cast<int>(seed % 150));
    const NaiveHits expected = naive_hits(text, phrases);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    m.for_each(text, true, [&](std::size_t start, std::size_t len) { found.emplace_back(start, len); });
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found, expected.at) << text;
    ASSERT_EQ(m.tags_in(text, true, ~0u), expected.tags) << text;
  }
}

// A set with many distinct byte pairs takes the table-driven road, and the tag search steps
// two halves of the text in turn: a phrase on either side of the halfway point, or across
// it, is still found.
TEST_P(MailPhraseSearch, ManyPhrasesFindWhatANaiveSearchFinds) {
  const std::vector<std::string_view> phrases = {
      "verification code", "login attempt", "password reset", "two-factor",  "your order",
      "order number",      "lab results",   "court notice",   "tax document", "prescription",
      "bank statement",    "patient portal", "medical record", "tracking number"};
  const detail::PhraseMatcher m{{phrases[0], 1u << 0},  {phrases[1], 1u << 1},  {phrases[2], 1u << 2},
                                {phrases[3], 1u << 3},  {phrases[4], 1u << 4},  {phrases[5], 1u << 5},
                                {phrases[6], 1u << 6},  {phrases[7], 1u << 7},  {phrases[8], 1u << 8},
                                {phrases[9], 1u << 9},  {phrases[10], 1u << 10}, {phrases[11], 1u << 11},
                                {phrases[12], 1u << 12}, {phrases[13], 1u << 13}};
  const std::vector<std::string> pieces = {"two-", "factor", "your ", "order", " number", "Lab ", "results",
                                           "tax document", "PRESCRIPTION", "bank", " statement", "xx ", "a",
                                           "\xC3\xA9", "login attempt", "code", "verification "};
  std::uint64_t seed = 987;
  for (int round = 0; round < 600; ++round) {
    const std::string text = random_pieces(pieces, seed, 20 + static_cast<int>(seed % 200));
    const NaiveHits hits = naive_hits(text, phrases);
    const unsigned expected_tags = hits.tags;
    std::vector<std::pair<std::size_t, std::size_t>> found;
    m.for_each(text, true, [&](std::size_t start, std::size_t len) { found.emplace_back(start, len); });
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found, hits.at) << text;
    ASSERT_EQ(m.tags_in(text, true, ~0u), expected_tags) << text;
    // Asked for one tag, the search may stop early but never misses it.
    for (std::size_t p = 0; p < phrases.size(); ++p)
      ASSERT_EQ((m.tags_in(text, true, 1u << p) >> p) & 1u, (expected_tags >> p) & 1u) << text;
  }
}

}  // namespace

namespace {

// A plain link ends at a quote, a bracket or any White_Space character, and runs on over
// every other character, however many bytes it takes.
TEST(MailUnsubscribe, PlainLinkEndsAtQuotesBracketsAndWhiteSpace) {
  const std::vector<std::string> stops = {"\"", "'", "(", ")", "<", ">", " ", "\t", "\xC2\x85", "\xC2\xA0",
                                          "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\xA8", "\xE3\x80\x80"};
  const std::vector<std::string> others = {"\xC2\xA9",         "\xC3\xA9", "\xE2\x82\xAC", "\xE3\x81\x82",
                                           "\xF0\x9F\x93\xA7", "~", "!", "&", "*", "=", ";", "[", "\x7F"};
  // The link's path runs 0 to 40 bytes before the character, so it falls at every place in
  // a block.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string link = "https://x.com/u" + std::string(n, n % 2 ? '%' : 'a');
    auto links = [&](const std::string& after) {
      return extract_unsubscribe_links("From: a\n\nTo unsubscribe: " + link + after + "v end\n");
    };
    for (const std::string& stop : stops) EXPECT_EQ(links(stop), Strings{link}) << stop << n;
    for (const std::string& other : others) EXPECT_EQ(links(other), Strings{link + other + "v"}) << other << n;
  }
}

// A base64 run ends at the first line holding any other character, wherever in the line it
// stands; the decoded text comes first, then that line as it is.
TEST(MailUnsubscribe, Base64RunEndsAtAnyForeignCharacter) {
  const std::string head = "From: a\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n";
  const std::string good = b64("unsubscribe at https://x.com/u please");  // 40 symbols
  for (char bad : {'-', '_', ' ', '.', '@', '`', '[', '{', '\x7f', ':', '\x80'}) {
    for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 30u}) {
      if (bad == ' ' && at == 0) continue;  // lines are trimmed first
      std::string line = b64("0123456789012345678901234567890123456789");
      line[at] = bad;
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at);
      std::string d = decode_body_for_links(head + good + "\n" + line + "\n");
      EXPECT_NE(d.find("unsubscribe at https://x.com/u please\n" + line + "\n"), std::string::npos) << d;
    }
  }
  // Every symbol of the alphabet, in every position of an eight-byte word, stays in the run.
  std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string d = decode_body_for_links(head + all + "\n" + all + "\n");
  EXPECT_EQ(d.find("ABCDEFGH"), std::string::npos) << "the alphabet lines were not read as one run";
}

}  // namespace
