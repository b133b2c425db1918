/*
 * Builds complete multipart messages in memory. The HTML grows article by article to a target
 * size, is encoded or left as it is, and goes beside a short plain-text part; the images follow in
 * the outer multipart. One Rng is passed by reference through the whole run, so adding, dropping
 * or moving a single draw changes the bytes generated after it. A smaller count still yields the
 * same leading messages.
 */
#pragma once
// Large newsletters assembled from our own fixtures: an HTML part of 100-500 KB (articles
// with links, an unsubscribe footer, hex query values), a short plain-text part, and one to
// three images, in each transfer encoding. The same bytes on every run, so the benchmark and
// the record comparison test read the same messages.
#include <cstdint>
#include <string>
#include <vector>

namespace tovrand::bench {

namespace newsletter_detail {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E, which
// gives 19, 22, 5 and 46, or "TWFu". Empty input gives an empty string.
inline std::string base64_lines(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string one;
  one.reserve(in.size() / 3 * 4 + 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    one += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    one += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    one += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  std::string out;
  out.reserve(one.size() + one.size() / 76 * 2 + 2);
  // 76 is a multiple of 4, so no group of four is split across lines. append stops at the end of
  // the string, which covers a short last line.
  for (std::size_t k = 0; k < one.size(); k += 76) {
    out.append(one, k, 76);
    out += "\r\n";
  }
  return out;
}

// Quoted-printable with soft line breaks at 76 columns; "=" and non-ASCII bytes escaped.
inline std::string quoted_printable(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 11 / 10);
  std::size_t col = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    std::string piece;
    // Left raw, the "=ab" in "u=ab12cd" would decode as the byte 0xAB; escaped, the text becomes
    // "u=3Dab12cd".
    if (c == '=' || c >= 0x80) piece = {'=', hex[c >> 4], hex[c & 15]};
    else piece = std::string(1, static_cast<char>(c));
    // Text stops at column 75 so that the "=" of a soft break fits in column 76. The whole piece
    // is measured, so an escape is never split: "=C3" still fits at col 72 and moves to the next
    // line at 73.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

// Xorshift generator. The state must not start at zero, because shifting and xoring zero gives
// zero for ever.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

inline std::string article(Rng& rng, int n) {
  // One literal is split before its final "e" because a hex escape takes every hex digit that
  // follows and would swallow that letter.
  static const char* words[] = {"market", "weekly", "caf\xC3\xA9", "Gr\xC3\xBC\xC3\x9F" "e", "story",
                                "update", "design",  "r\xC3\xA9sum\xC3\xA9", "garden", "travel",
                                "recipe", "launch", "\xE2\x80\x9Cnew\xE2\x80\x9D", "season", "review"};
  std::string s = "<tr><td class=\"article\"><h2>Story " + std::to_string(n) + "</h2>\n<p>";
  for (int w = 0; w < 60; ++w) {
    s += words[rng.next() % 15];
    s += (w % 12 == 11) ? ".\n" : " ";
  }
  s += "</p>\n<p><a href=\"https://news.example.com/read/" + std::to_string(n) + "?u=ab12cd&amp;src=" +
       std::to_string(rng.next() % 100000) + "\">Read more</a> <img src=\"cid:img" + std::to_string(n % 3) +
       "@news\" width=\"600\" alt=\"\"></p></td></tr>\n";
  return s;
}

}  // namespace newsletter_detail

// `count` newsletters; the i-th has an HTML part of about 100 + (i * 67 % 401) KB.
inline std::vector<std::string> large_newsletters(int count = 12) {
  using namespace newsletter_detail;
  std::vector<std::string> out;
  Rng rng{0x9E3779B97F4A7C15ULL};
  for (int i = 0; i < count; ++i) {
    // Sizes jump about instead of rising: i = 0, 1 and 6 give 100, 167 and 101 KB, since 6 * 67 =
    // 402 wraps to 1. This counts the HTML before transfer encoding.
    std::size_t target = (100 + static_cast<std::size_t>(i * 67 % 401)) * 1000;
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>td{padding:8px}</style></head>"
                       "<body><table width=\"600\">\n";
    // The last article may pass the target, so the HTML exceeds it by less than one article, plus
    // the footer.
    for (int n = 0; html.size() < target; ++n) html += article(rng, n);
    html += "<tr><td>You receive this because you subscribed. "
            "<a href=\"https://news.example.com/prefs?u=ab12cd&token=DEADBEEF\">Unsubscribe</a> or "
            "<a href=\"https://news.example.com/manage?id=42\">manage preferences</a>.</td></tr>\n"
            "</table></body></html>\n";
    // The image count below also follows i % 3, so quoted-printable messages carry one image,
    // base64 two and 8bit three.
    std::string cte = i % 3 == 0 ? "quoted-printable" : i % 3 == 1 ? "base64" : "8bit";
    std::string body = cte == "quoted-printable" ? quoted_printable(html)
                       : cte == "base64"         ? base64_lines(html)
                                                 : html;
    std::string m;
    m.reserve(target * 2);
    // The boundaries contain "=", which MIME allows in a parameter value only inside quotes.
    m += "Return-Path: <bounce-" + std::to_string(i) + "@mail.news.example.com>\r\n"
         "Authentication-Results: mx.example.org; dkim=pass header.d=news.example.com; spf=pass "
         "smtp.mailfrom=mail.news.example.com\r\n"
         "From: =?utf-8?q?Caf=C3=A9_Weekly?= <weekly@news.example.com>\r\n"
         "To: reader@example.org\r\n"
         "Subject: =?utf-8?b?VGhpcyB3ZWVr4oCZcyBwaWNrcw==?= #" + std::to_string(i) + "\r\n"
         "Date: Mon, 4 Mar 2024 09:00:00 +0000\r\n"
         "Message-ID: <weekly-" + std::to_string(i) + "@news.example.com>\r\n"
         "List-Id: Weekly <weekly.news.example.com>\r\n"
         "List-Unsubscribe: <https://news.example.com/unsub?id=42>, <mailto:leave@news.example.com>\r\n"
         "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
         "Precedence: bulk\r\n"
         "X-Mailer: Mailchimp Mailer\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"rel=" + std::to_string(i) + "\"\r\n"
         "\r\n"
         "--rel=" + std::to_string(i) + "\r\n"
         "Content-Type: multipart/alternative; boundary=\"alt=" + std::to_string(i) + "\"\r\n"
         "\r\n"
         "--alt=" + std::to_string(i) + "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "\r\n"
         "This week's picks. Read on the web: https://news.example.com/web/" + std::to_string(i) + "\r\n"
         "To unsubscribe: https://news.example.com/unsub?id=42\r\n"
         "\r\n"
         "--alt=" + std::to_string(i) + "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: " + cte + "\r\n"
         "\r\n";
    m += body;
    // The inner multipart must close here, so that the images become its siblings in the outer
    // one.
    m += "\r\n--alt=" + std::to_string(i) + "--\r\n";
    int images = 1 + i % 3;
    for (int k = 0; k < images; ++k) {
      // Between 50,000 and 199,999 raw bytes; base64 adds about a third.
      std::string img(50'000 + rng.next() % 150'000, '\0');
      for (char& c : img) c = static_cast<char>(rng.next() >> 56);
      m += "\r\n--rel=" + std::to_string(i) + "\r\n"
           "Content-Type: image/jpeg; name=\"img" + std::to_string(k) + ".jpg\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-ID: <img" + std::to_string(k) + "@news>\r\n"
           "\r\n";
      m += base64_lines(img);
    }
    m += "\r\n--rel=" + std::to_string(i) + "--\r\n";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tovrand::bench
