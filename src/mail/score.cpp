// The subscription score: list headers and marketing mailers raise it; security,
// transactional and sensitive wording lowers it.
#include <array>

#include "config/settings.hpp"
#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 14> kMarketingMailers = {
    "mailchimp", "hubspot",  "marketo", "klaviyo",              "constant contact", "sendgrid",        "sailthru",
    "iterable",  "customer.io", "salesforce marketing", "braze", "campaign monitor", "drip", "active campaign"};

constexpr std::array<std::string_view, 11> kSecurityPhrases = {
    "verification code", "login attempt",     "suspicious activity", "password reset",
    " mfa ",             " 2fa ",             "one-time code",       "one-time password",
    "two-factor",        "authenticate your", "confirm your identity"};

constexpr std::array<std::string_view, 10> kTransactionalPhrases = {
    "receipt",      "invoice",      "order confirmation",   "shipping update",       "tracking number",
    "your order",   "order #",      "order number",         "payment confirmation",  "purchase confirmation"};

constexpr std::array<std::string_view, 8> kSensitivePhrases = {
    "patient portal", "lab results",       "court notice",   "bank statement",
    "tax document",   "account statement", "medical record", "prescription"};

constexpr std::size_t kBodyWindow = 5'000;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& rows) {
  for (std::string_view r : rows)
    if (text.find(r) != std::string_view::npos) return true;
  return false;
}

// Lower-cases characters of `text` from `from` until the output holds at least `limit`
// bytes; the lower case of the whole text, cut to `limit` bytes, is a prefix of this.
std::string lower_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    append_lower(out, next_cp(text, i));
  }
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

std::int32_t subscription_score(std::string_view input, std::span<const std::string> bulk_sender_domains) {
  std::string owned;
  std::string_view text = input;
  if (!valid_utf8(text)) {
    owned = utf8_lossy(text);
    text = owned;
  }
  // Lower-casing keeps CR and LF where they are, so the separator is found in the text.
  Separator sep = body_separator(text);
  std::string block;
  std::string window;
  if (sep.pos != std::string_view::npos) {
    block = lower(text.substr(0, sep.pos));
    window = lower_prefix(text.substr(sep.pos), kBodyWindow);
  } else {
    window = lower_prefix(text, kBodyWindow);
  }
  std::string_view body = cut_on_char(window, kBodyWindow);

  std::int32_t score = 0;
  if (!score_header_value(block, "list-unsubscribe").empty()) score += 50;
  if (!score_header_value(block, "list-id").empty()) score += 40;
  std::string prec = score_header_value(block, "precedence");
  if (prec == "bulk" || prec == "list" || prec == "junk") score += 30;
  if (!score_header_value(block, "feedback-id").empty()) score += 20;
  std::string auto_sub = score_header_value(block, "auto-submitted");
  if (auto_sub.find("auto-generated") != std::string::npos || auto_sub.find("auto-replied") != std::string::npos)
    score += 10;
  std::string mailer = score_header_value(block, "x-mailer");
  if (mailer.empty()) mailer = score_header_value(block, "user-agent");
  if (contains_any(mailer, kMarketingMailers)) score += 10;
  std::string return_path = score_header_value(block, "return-path");
  for (const std::string& d : bulk_sender_domains) {
    std::string row = to_lower_unicode(d);
    if (!row.empty() && return_path.find(row) != std::string::npos) {
      score += 20;
      break;
    }
  }
  std::string subject = score_header_value(block, "subject");
  if (contains_any(subject, kSecurityPhrases) || contains_any(body, kSecurityPhrases)) score -= 100;
  if (contains_any(subject, kTransactionalPhrases) || contains_any(body, kTransactionalPhrases)) score -= 60;
  if (contains_any(subject, kSensitivePhrases) || contains_any(body, kSensitivePhrases)) score -= 80;
  return score;
}

std::int32_t subscription_score(std::string_view text) {
  return subscription_score(text, settings().bulk_sender_domains);
}

}  // namespace tovrand::mail
