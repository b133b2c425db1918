// The automatic reply as text: headers, a plain part, an HTML part and the inline logo,
// written line by line so the bytes on the wire are exactly the ones tested.
#include <array>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "util/base64.hpp"
#include "send/send.hpp"
#include "send/text.hpp"
#include "util/random.hpp"

namespace tovrand::send {

namespace {


// The explicit length 3 is needed: built from the bare literal, the view would end before the NUL
// and never search for it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Plain ASCII goes out as it stands; anything else becomes one RFC 2047 encoded word. "é" (bytes
// C3 A9) gives "=?utf-8?B?w6k=?=".
std::string subject_value(std::string_view subject) {
  if (printable_ascii(subject)) return std::string(subject);
  return "=?utf-8?B?" + base64_encode(subject) + "?=";
}

// Enough for text between tags. Quotes pass through, so a value placed inside an attribute needs
// them replaced as well, as auto_reply_html does for the link.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::Required);
}

// The form that the "raw" field of Gmail's messages.send takes: "-" and "_" stand in for "+" and
// "/", with no "=" at the end.
std::string base64url_encode_nopad(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::None);
}

// Keeps to the 76-character line limit of MIME. 100 characters become 76, a CRLF and 24. No line
// break follows the last piece, because the caller's line() adds it.
std::string wrap_base64_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2);
  for (std::size_t i = 0; i < text.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out += text.substr(i, 76);
  }
  return out;
}

std::string auto_reply_footer_text() {
  return "Sent automatically on my behalf by Tovrand. Smarter inbox triage at " + settings().website_base;
}

// Serves both the MIME message and the Outlook draft. The body's own line breaks survive through
// white-space:pre-wrap, as no <br> is inserted.
std::string auto_reply_html(std::string_view body) {
  std::string out =
      "<!DOCTYPE html><html><body style=\"margin:0;font-family:-apple-system,Segoe UI,Roboto,Helvetica,Arial,"
      "sans-serif;color:#1a1a1a;\"><div style=\"font-size:15px;line-height:1.5;white-space:pre-wrap;\">";
  out += html_escape(trim_end_unicode(body));
  out += "</div><div style=\"margin-top:24px;padding-top:16px;border-top:1px solid #eee;\"><img src=\"cid:";
  // Must equal the Content-ID of the image part, and the contentId of the Outlook attachment, or
  // the logo will not show.
  out += kLogoContentId;
  out +=
      "\" alt=\"Tovrand\" width=\"160\" style=\"display:block;width:160px;height:auto;border:0;\">"
      "<div style=\"margin-top:8px;font-size:12px;color:#8a8a8a;\">Sent automatically on my behalf by Tovrand. "
      "<a href=\"";
  // The site address is configuration, but it still stands inside an attribute.
  std::string href = html_escape(settings().website_base);
  // The replacement contains no quote character, so searching again from the same position moves
  // on and the loop ends.
  for (std::size_t p = 0; (p = href.find('"', p)) != std::string::npos;) href.replace(p, 1, "&quot;");
  out += href;
  out += "\" style=\"color:#db2777;text-decoration:none;\">Smarter inbox triage</a>.</div></div></body></html>";
  return out;
}

std::string new_message_id(std::string_view address) {
  auto at = address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
  return fmt::format("<{}@{}>", uuid_v4(), domain);
}

std::string format_rfc2822_date(std::uint64_t unix_seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::uint64_t days = unix_seconds / 86400;
  std::uint64_t secs = unix_seconds % 86400;
  CivilDate d = civil_from_days(days);
  // 1970-01-01 was a Thursday, so day 0 must land on index 4, hence the + 4. For 86399 seconds the
  // time part is 23:59:59. The fixed name tables keep the date English whatever the locale.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[(days + 4) % 7], d.day, kMonths[d.month - 1],
                     d.year, secs / 3600, secs / 60 % 60, secs % 60);
}

Result<std::string> build_auto_reply_mime(const MimeInput& in) {
  std::string u = uuid_v4();
  // Leaves 32 hex digits, a fresh boundary for each message.
  std::erase(u, '-');
  return build_auto_reply_mime_with_boundary(in, u);
}

Result<std::string> build_auto_reply_mime_with_boundary(const MimeInput& in, std::string_view boundary_hex) {
  const std::pair<std::string_view, std::string_view> checks[] = {
      {in.from, "'from'"}, {in.to, "'to'"}, {in.subject, "'subject'"}, {in.message_id, "'message_id'"},
      {in.date, "'date'"}};
  // These values go straight into header lines, where a line break would start a new header. The
  // body needs no such check because it is sent as base64.
  for (auto [value, name] : checks)
    if (has_line_break_or_nul(value)) return failf("Refusing to build message: {} contains a CR, LF, or NUL byte", name);
  if (in.in_reply_to && has_line_break_or_nul(*in.in_reply_to))
    return fail("Refusing to build message: 'in_reply_to'/'references' contains a CR, LF, or NUL byte");

  // The underscore, like the leading dashes of a delimiter, is not in the standard base64
  // alphabet, so no encoded line can be mistaken for a boundary.
  const std::string outer = fmt::format("alt_{}", boundary_hex);
  const std::string inner = fmt::format("rel_{}", boundary_hex);
  std::string text = trim_end_unicode(in.body);
  text += "\n\n";
  text += auto_reply_footer_text();
  const std::string_view logo = auto_reply_logo_png();

  std::string m;
  // Only an estimate to spare reallocations: base64 grows data by a third, and the body is encoded
  // twice, once per text part.
  m.reserve(logo.size() * 4 / 3 + in.body.size() * 3 + 4096);
  // An empty call writes the blank line that separates a part's headers from its content, so those
  // calls must stay where they are.
  auto line = [&m](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    m += a;
    m += b;
    m += c;
    m += "\r\n";
  };
  line("From: ", in.from);
  line("To: ", in.to);
  line("Subject: ", subject_value(in.subject));
  line("Date: ", in.date);
  line("Message-ID: ", in.message_id);
  if (in.in_reply_to) {
    // An id too long for any header line leaves both out: the reply still goes, unthreaded.
    auto reply_to = fold_header("In-Reply-To", *in.in_reply_to);
    auto references = fold_header("References", *in.in_reply_to);
    // Both headers are written or neither.
    if (reply_to && references) {
      line(*reply_to);
      line(*references);
    }
  }
  // Marks the mail as machine-made, so that other automatic responders can hold back from
  // answering it.
  line("Auto-Submitted: auto-replied");
  line("Precedence: bulk");
  line("X-Tovrand-Auto: 1");
  line("MIME-Version: 1.0");
  // In multipart/alternative the last part a reader can display wins, so the plain text has to
  // come before the HTML.
  line("Content-Type: multipart/alternative; boundary=\"", outer, "\"");
  line("");
  line("--", outer);
  line("Content-Type: text/plain; charset=\"utf-8\"");
  line("Content-Transfer-Encoding: base64");
  line("");
  line(wrap_base64_lines(base64_encode(text)));
  line("");
  line("--", outer);
  // Groups the HTML with its logo as a single alternative, so the image belongs to the HTML
  // version alone.
  line("Content-Type: multipart/related; boundary=\"", inner, "\"");
  line("");
  line("--", inner);
  line("Content-Type: text/html; charset=\"utf-8\"");
  line("Content-Transfer-Encoding: base64");
  line("");
  line(wrap_base64_lines(base64_encode(auto_reply_html(in.body))));
  line("");
  line("--", inner);
  line("Content-Type: image/png");
  line("Content-Transfer-Encoding: base64");
  line("Content-ID: <", kLogoContentId, ">");
  line("Content-Disposition: inline; filename=\"", kLogoFilename, "\"");
  line("");
  line(wrap_base64_lines(base64_encode(logo)));
  line("");
  // The trailing dashes close a multipart; the inner one must be closed before the outer.
  line("--", inner, "--");
  line("");
  line("--", outer, "--");
  return m;
}

}  // namespace tovrand::send
