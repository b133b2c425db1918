// The subscription score: list headers and marketing mailers raise it; security,
// transactional and sensitive wording lowers it.
#include <array>
#include <cstring>

#include "config/settings.hpp"
#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 14> kMarketingMailers = {
    "mailchimp", "hubspot",  "marketo", "klaviyo",              "constant contact", "sendgrid",        "sailthru",
    "iterable",  "customer.io", "salesforce marketing", "braze", "campaign monitor", "drip", "active campaign"};

// The three phrase tables, one tag each, searched in one pass.
constexpr unsigned kSecurity = 1, kTransactional = 2, kSensitive = 4;
const PhraseMatcher kPhraseTables{
    {"verification code", kSecurity}, {"login attempt", kSecurity}, {"suspicious activity", kSecurity},
    {"password reset", kSecurity}, {" mfa ", kSecurity}, {" 2fa ", kSecurity}, {"one-time code", kSecurity},
    {"one-time password", kSecurity}, {"two-factor", kSecurity}, {"authenticate your", kSecurity},
    {"confirm your identity", kSecurity},
    {"receipt", kTransactional}, {"invoice", kTransactional}, {"order confirmation", kTransactional},
    {"shipping update", kTransactional}, {"tracking number", kTransactional}, {"your order", kTransactional},
    {"order #", kTransactional}, {"order number", kTransactional}, {"payment confirmation", kTransactional},
    {"purchase confirmation", kTransactional},
    {"patient portal", kSensitive}, {"lab results", kSensitive}, {"court notice", kSensitive},
    {"bank statement", kSensitive}, {"tax document", kSensitive}, {"account statement", kSensitive},
    {"medical record", kSensitive}, {"prescription", kSensitive}};

constexpr std::size_t kBodyWindow = 5'000;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& rows) {
  for (std::string_view r : rows)
    if (text.find(r) != std::string_view::npos) return true;
  return false;
}

// The lower case of the text, at least `limit` bytes of it when the text is that long; the
// lower case of the whole text, cut to `limit` bytes, is a prefix of this.
std::string lower_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  append_lower_text(out, text, limit);
  return out;
}

// Cut to at most `limit` bytes, ending on a character boundary.
std::string_view cut_on_char(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t e = limit;
  while (e > 0 && is_cont(static_cast<unsigned char>(s[e]))) --e;
  return s.substr(0, e);
}

}  // namespace

std::string score_header_value(std::string_view block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && block[ce - 1] == '\r') --ce;
    std::string_view line = block.substr(pos, ce - pos);
    if (line.starts_with(name)) {
      std::string_view v = line.substr(name.size());
      while (!v.empty() && v.front() == ':') v.remove_prefix(1);
      return std::string(trim(v));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

namespace {

// score_header_value over the lower case of the header block, without lower-casing the
// whole block: the line's prefix is compared in lower case and only the value is lowered.
std::string score_value(std::string_view block, std::string_view name) {
  std::size_t pos = 0, consumed = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && block[ce - 1] == '\r') --ce;
    std::string_view line = block.substr(pos, ce - pos);
    if (lower_starts_with(line, name, consumed)) {
      std::string v = lower(line.substr(consumed));
      std::string_view t = v;
      while (!t.empty() && t.front() == ':') t.remove_prefix(1);
      return std::string(trim(t));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

bool ascii_only(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

}  // namespace

std::int32_t subscription_score(std::string_view input, std::span<const std::string> bulk_sender_domains) {
  std::string owned;
  std::string_view text = input;
  if (!valid_utf8(text)) {
    owned = utf8_lossy(text);
    text = owned;
  }
  // Lower-casing keeps CR and LF where they are, so the separator is found in the text.
  Separator sep = body_separator(text);
  std::string_view block = sep.pos == std::string_view::npos ? std::string_view() : text.substr(0, sep.pos);
  std::string_view from_sep = sep.pos == std::string_view::npos ? text : text.substr(sep.pos);

  std::int32_t score = 0;
  if (!score_value(block, "list-unsubscribe").empty()) score += 50;
  if (!score_value(block, "list-id").empty()) score += 40;
  std::string prec = score_value(block, "precedence");
  if (prec == "bulk" || prec == "list" || prec == "junk") score += 30;
  if (!score_value(block, "feedback-id").empty()) score += 20;
  std::string auto_sub = score_value(block, "auto-submitted");
  if (auto_sub.find("auto-generated") != std::string::npos || auto_sub.find("auto-replied") != std::string::npos)
    score += 10;
  std::string mailer = score_value(block, "x-mailer");
  if (mailer.empty()) mailer = score_value(block, "user-agent");
  if (contains_any(mailer, kMarketingMailers)) score += 10;
  std::string return_path = score_value(block, "return-path");
  for (const std::string& d : bulk_sender_domains) {
    std::string row = to_lower_unicode(d);
    if (!row.empty() && return_path.find(row) != std::string::npos) {
      score += 20;
      break;
    }
  }

  // The phrase tables over the subject and the first 5,000 bytes of the lower-cased text
  // from the separator on. ASCII text lower-cases byte for byte, so it is searched in place.
  std::string subject = score_value(block, "subject");
  constexpr unsigned kAll = kSecurity | kTransactional | kSensitive;
  unsigned found = kPhraseTables.tags_in(subject, false, kAll);
  if (found != kAll) {
    std::string_view head = from_sep.substr(0, std::min(from_sep.size(), kBodyWindow));
    if (ascii_only(head)) {
      found |= kPhraseTables.tags_in(head, true, kAll & ~found);
    } else {
      std::string window = lower_prefix(from_sep, kBodyWindow);
      found |= kPhraseTables.tags_in(cut_on_char(window, kBodyWindow), false, kAll & ~found);
    }
  }
  if (found & kSecurity) score -= 100;
  if (found & kTransactional) score -= 60;
  if (found & kSensitive) score -= 80;
  return score;
}

std::int32_t subscription_score(std::string_view text) {
  return subscription_score(text, settings().bulk_sender_domains);
}

}  // namespace tovrand::mail
