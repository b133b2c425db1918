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

// The three phrase tables, one tag each. The five short phrases are searched apart from the
// rest: the search steps over text by up to the shortest phrase's length, so keeping the
// long phrases together lets it move twice as far.
constexpr unsigned kSecurity = 1, kTransactional = 2, kSensitive = 4;
const PhraseMatcher kShortPhrases{{" mfa ", kSecurity}, {" 2fa ", kSecurity}, {"receipt", kTransactional},
                                  {"invoice", kTransactional}, {"order #", kTransactional}};
const PhraseMatcher kLongPhrases{
    {"verification code", kSecurity}, {"login attempt", kSecurity}, {"suspicious activity", kSecurity},
    {"password reset", kSecurity}, {"one-time code", kSecurity},
    {"one-time password", kSecurity}, {"two-factor", kSecurity}, {"authenticate your", kSecurity},
    {"confirm your identity", kSecurity},
    {"order confirmation", kTransactional},
    {"shipping update", kTransactional}, {"tracking number", kTransactional}, {"your order", kTransactional},
    {"order number", kTransactional}, {"payment confirmation", kTransactional},
    {"purchase confirmation", kTransactional},
    {"patient portal", kSensitive}, {"lab results", kSensitive}, {"court notice", kSensitive},
    {"bank statement", kSensitive}, {"tax document", kSensitive}, {"account statement", kSensitive},
    {"medical record", kSensitive}, {"prescription", kSensitive}};

// The tags of the phrases in the text; stops once every tag of `enough` was seen.
unsigned phrase_tags(std::string_view text, bool fold, unsigned enough) {
  unsigned found = kShortPhrases.tags_in(text, fold, enough);
  if ((found & enough) != enough) found |= kLongPhrases.tags_in(text, fold, enough & ~found);
  return found;
}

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

// The header values the score reads, each from the first line whose lower case starts with
// its name (no colon required), lower-cased, leading colons and surrounding white space
// removed.
enum Field { kListUnsubscribe, kListId, kPrecedence, kFeedbackId, kAutoSubmitted, kXMailer, kUserAgent,
             kReturnPath, kSubject, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "list-unsubscribe", "list-id", "precedence", "feedback-id", "auto-submitted",
    "x-mailer", "user-agent", "return-path", "subject"};

struct ScoreFields {
  std::array<std::string, kFieldCount> value;
  unsigned found = 0;

  // One header line: every name not yet found that the line starts with takes its value.
  void take(std::string_view line) {
    if (line.empty()) return;
    auto first = static_cast<unsigned char>(line[0]);
    char lead = first < 0x80 ? ascii_lower(static_cast<char>(first)) : 0;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (found & (1u << f)) continue;
      std::string_view name = kFieldNames[f];
      if (lead && name[0] != lead) continue;  // only a non-ASCII first character can fold to another
      std::size_t consumed = 0;
      if (!lower_starts_with(line, name, consumed)) continue;
      std::string v = lower(line.substr(consumed));
      std::string_view t = v;
      while (!t.empty() && t.front() == ':') t.remove_prefix(1);
      value[f] = std::string(trim(t));
      found |= 1u << f;
    }
  }
};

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

std::int32_t score_of(const ScoreFields& h, std::string_view from_sep, std::span<const std::string> bulk_sender_domains) {
  const auto& v = h.value;
  std::int32_t score = 0;
  if (!v[kListUnsubscribe].empty()) score += 50;
  if (!v[kListId].empty()) score += 40;
  const std::string& prec = v[kPrecedence];
  if (prec == "bulk" || prec == "list" || prec == "junk") score += 30;
  if (!v[kFeedbackId].empty()) score += 20;
  const std::string& auto_sub = v[kAutoSubmitted];
  if (auto_sub.find("auto-generated") != std::string::npos || auto_sub.find("auto-replied") != std::string::npos)
    score += 10;
  const std::string& mailer = v[kXMailer].empty() ? v[kUserAgent] : v[kXMailer];
  if (contains_any(mailer, kMarketingMailers)) score += 10;
  const std::string& return_path = v[kReturnPath];
  if (!return_path.empty()) {
    for (const std::string& d : bulk_sender_domains) {
      std::string row = to_lower_unicode(d);
      if (!row.empty() && return_path.find(row) != std::string::npos) {
        score += 20;
        break;
      }
    }
  }

  // The phrase tables over the subject and the first 5,000 bytes of the lower-cased text
  // from the separator on. ASCII text lower-cases byte for byte, so it is searched in place.
  constexpr unsigned kAll = kSecurity | kTransactional | kSensitive;
  unsigned found = phrase_tags(v[kSubject], false, kAll);
  if (found != kAll) {
    std::string_view head = from_sep.substr(0, std::min(from_sep.size(), kBodyWindow));
    if (ascii_only(head)) {
      found |= phrase_tags(head, true, kAll & ~found);
    } else {
      std::string window = lower_prefix(from_sep, kBodyWindow);
      found |= phrase_tags(cut_on_char(window, kBodyWindow), false, kAll & ~found);
    }
  }
  if (found & kSecurity) score -= 100;
  if (found & kTransactional) score -= 60;
  if (found & kSensitive) score -= 80;
  return score;
}

// The fields from the lines of a header block (LF separators, a CR before the LF dropped).
ScoreFields fields_of_block(std::string_view block) {
  ScoreFields h;
  std::size_t pos = 0;
  while (pos < block.size() && h.found != (1u << kFieldCount) - 1) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && block[ce - 1] == '\r') --ce;
    h.take(block.substr(pos, ce - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return h;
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
  return score_of(fields_of_block(block), from_sep, bulk_sender_domains);
}

std::int32_t subscription_score(const ParsedMessage& msg, Separator sep) {
  std::string_view text = msg.text();
  std::string_view from_sep = sep.pos == std::string_view::npos ? text : text.substr(sep.pos);
  // The score's header block ends at the separator; when that is where the parsed header
  // block ends, its lines are already known.
  if (sep.pos != std::string_view::npos && sep.pos + sep.len / 2 == msg.header_end()) {
    ScoreFields h;
    for (std::size_t k = 0; k < msg.header_line_count() && h.found != (1u << kFieldCount) - 1; ++k)
      h.take(msg.header_line(k));
    return score_of(h, from_sep, settings().bulk_sender_domains);
  }
  std::string_view block = sep.pos == std::string_view::npos ? std::string_view() : text.substr(0, sep.pos);
  return score_of(fields_of_block(block), from_sep, settings().bulk_sender_domains);
}

std::int32_t subscription_score(std::string_view text) {
  return subscription_score(text, settings().bulk_sender_domains);
}

}  // namespace tovrand::mail
