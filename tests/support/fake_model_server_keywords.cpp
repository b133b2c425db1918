/*
 * Answers a model prompt by keyword matching, so a test gets a plausible JSON reply without a
 * model. The entry point at the end picks an answer function by the prompt's opening words. The
 * e-mail prompts go through the marked block, which is parsed into a message with a lower-case
 * search text and the original text beside it. Cue phrases are searched in the first and quoted
 * from the second at the same position, so both must keep equal length. The category verdict is
 * shared by the classification, custom-rule and briefing answers. Replies depend on the prompt
 * alone: the tables are constant and nothing is remembered between calls.
 */
#include "support/fake_model_server_keywords.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrand::test {

namespace {

using nlohmann::json;
using Phrases = std::vector<std::string_view>;

// Works byte by byte, so the result has the same length as the input and a position found in one
// is valid in the other. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char can hold in UTF-8 text.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Takes the same cast as lower, for the same reason: bytes above 127 may be negative as char.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Text of nothing but white space gives an empty string, because the first loop runs up to b and
// the second then has nothing left to do.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A string shorter than head compares unequal, so short and empty lines need no length check
// before the call.
bool begins(const std::string& s, std::string_view head) { return s.compare(0, head.size(), head) == 0; }

// Where a phrase stands in lower-case text as whole words ("sale" not in "wholesale").
std::size_t find_word(const std::string& text, std::string_view phrase, std::size_t from = 0) {
  // An empty phrase has no front or back character to look at below, so it counts as not found.
  if (phrase.empty()) return std::string::npos;
  for (std::size_t at = text.find(phrase, from); at != std::string::npos; at = text.find(phrase, at + 1)) {
    // A word border is demanded only where the phrase itself ends in a letter or digit. "% off" is
    // therefore found in "20% off", though a digit stands before it, but not in "20% offer", where
    // a letter follows the final "f".
    const bool left_ok = !alnum(phrase.front()) || at == 0 || !alnum(text[at - 1]);
    const std::size_t end = at + phrase.size();
    const bool right_ok = !alnum(phrase.back()) || end >= text.size() || !alnum(text[end]);
    if (left_ok && right_ok) return at;
  }
  return std::string::npos;
}

// The content between the genuine marker lines "BEGIN_UNTRUSTED_<kind> <token>" and
// "END_UNTRUSTED_<kind> <token>" (instructions name the markers mid-line, never at a line start).
std::optional<std::string> untrusted_block(const std::string& prompt, const std::string& kind) {
  // The trailing space belongs to the marker: the token starts right after it and runs to the end
  // of the line.
  const std::string begin = "BEGIN_UNTRUSTED_" + kind + " ";
  for (std::size_t pos = prompt.find(begin); pos != std::string::npos; pos = prompt.find(begin, pos + 1)) {
    if (pos != 0 && prompt[pos - 1] != '\n') continue;
    const std::size_t eol = prompt.find('\n', pos);
    // A marker line without a line end has no content and no closing marker after it, so the
    // search ends here.
    if (eol == std::string::npos) return std::nullopt;
    const std::string token = prompt.substr(pos + begin.size(), eol - pos - begin.size());
    // The closing line must repeat the token of the opening line, so an END line with a different
    // token inside the e-mail stays part of the content. The search starts at eol itself because
    // the line break that ends the opening line may also be the one before the closing marker.
    const std::size_t stop = prompt.find("\nEND_UNTRUSTED_" + kind + " " + token, eol);
    if (stop == std::string::npos) return std::nullopt;
    // When the closing marker follows directly, stop equals eol and the length would wrap below
    // zero; the block is then present but empty, which differs from the nullopt for no block.
    return stop > eol ? prompt.substr(eol + 1, stop - eol - 1) : std::string();
  }
  return std::nullopt;
}

// ---- the message ---------------------------------------------------------------------------

struct Message {
  // Trimmed header values, each empty when its line is absent; classify reads an empty list_id or
  // spam_signals as "no such signal". The body has one line break after each line or phrase.
  std::string from, subject, list_id, heuristics, spam_signals, body;
  std::string text;  // lower case: subject, body and sender, searched for cues
  std::string original;  // the same text as written, for quoting
};

// Reads the e-mail block of any prompt: header lines ("From: ...") up to the body, which
// starts after a "Body..." or "Extracted signals..." line or after the first blank line.
Message read_message(const std::string& block) {
  // The function works in three states: headers until in_body is set, then either plain body lines
  // or, with signals set, extracted phrases. Header lines with other names are ignored, and a
  // repeated header overwrites the earlier value.
  Message m;
  std::size_t pos = 0;
  bool in_body = false, signals = false;
  // The test is <= so that a block without a final line break, and an empty block, still end
  // normally: the pass at pos == size sees an empty line, and eol + 1 then ends the loop.
  while (pos <= block.size()) {
    std::size_t eol = block.find('\n', pos);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    if (in_body && signals) {
      // "field_name: quoted phrase" lines: only the phrases are the message's words.
      auto colon = line.find(": ");
      // A line without ": " adds nothing, and neither does the literal "null" that stands for a
      // signal that was not found. Dropping the field names keeps words in them from being taken
      // for cues.
      std::string phrase = colon == std::string::npos ? "" : line.substr(colon + 2);
      if (!phrase.empty() && phrase != "null") m.body += phrase + "\n";
    } else if (in_body) {
      m.body += line + "\n";
    } else if (line.empty() || begins(line, "Body") || begins(line, "Extracted signals")) {
      // The line that opens the body is consumed here and not added to it, so words of the
      // "Body..." line are not searched.
      in_body = true;
      signals = begins(line, "Extracted signals");
    } else {
      // Cuts off as many characters as the header name has, so it may be called only after begins
      // has matched that name; on a shorter line substr would throw.
      auto value = [&](std::string_view name) { return trim(std::string_view(line).substr(name.size())); };
      if (begins(line, "From: ")) m.from = value("From: ");
      else if (begins(line, "Subject: ")) m.subject = value("Subject: ");
      else if (begins(line, "List-Id: ")) m.list_id = value("List-Id: ");
      else if (begins(line, "Heuristic signals: ")) m.heuristics = value("Heuristic signals: ");
      else if (begins(line, "Spam signals: ")) m.spam_signals = value("Spam signals: ");
    }
    pos = eol + 1;
  }
  // The order subject, line break, body is relied on elsewhere: answer_briefing_extraction turns a
  // position in the body into one in this text by adding the subject's length and 1. The sender
  // comes last, so its domain or name can match a cue too.
  m.original = m.subject + "\n" + m.body + "\n" + m.from;
  m.text = lower(m.original);
  return m;
}

std::string display_name(const std::string& from) {
  std::string name = trim(from.substr(0, from.find('<')));
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  if (!name.empty()) return name;
  std::string address = from;
  // With no ">" after the bracket, the computed length is huge and substr simply runs to the end
  // of the string.
  if (auto lt = from.find('<'); lt != std::string::npos) address = from.substr(lt + 1, from.find('>', lt) - lt - 1);
  return trim(address.substr(0, address.find('@')));
}

// Lower-case text after the first "@", or an empty string when there is none; answer_refine then
// writes "this sender" instead.
std::string sender_domain(const std::string& from) {
  std::string address = from;
  if (auto lt = from.find('<'); lt != std::string::npos) address = from.substr(lt + 1, from.find('>', lt) - lt - 1);
  auto at = address.find('@');
  return at == std::string::npos ? "" : lower(trim(address.substr(at + 1)));
}

// The sentence around a position, cut to a readable length.
std::string sentence_at(const Message& m, std::size_t at, std::size_t limit = 100) {
  // Walks back from the position to just after the previous sentence end or line break. Looking at
  // the character before a lets the position itself be a "?", as when a bare question is quoted.
  std::size_t a = at;
  while (a > 0 && std::string_view(".!?\n").find(m.original[a - 1]) == std::string_view::npos) --a;
  std::size_t b = at;
  while (b < m.original.size() && std::string_view(".!?\n").find(m.original[b]) == std::string_view::npos) ++b;
  // Takes in the closing punctuation mark but not a line break. For "Hi Ann. Can we meet? Thanks"
  // and a position at "can we" the result is "Can we meet?".
  if (b < m.original.size() && m.original[b] != '\n') ++b;
  std::string s = trim(std::string_view(m.original).substr(a, b - a));
  // The limit is in bytes. After the cut, trailing UTF-8 continuation bytes are removed and then
  // one more byte, which is the lead byte of that character or a plain ASCII character. This
  // matters because nlohmann's dump throws by default on invalid UTF-8. The result is at least one
  // byte shorter than the limit.
  if (s.size() > limit) {
    s.resize(limit);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // no half character
    if (!s.empty()) s.pop_back();
  }
  return s;
}

// A position in Message::text, valid in Message::original as well. The default npos means no cue
// was found, and found() must be checked before at is passed to sentence_at.
struct Hit {
  std::size_t at = std::string::npos;
  std::string_view phrase;
  bool found() const { return at != std::string::npos; }
};

// Returns the cue that stands earliest in the message, not the first in the list. When two start
// at the same place, the one listed first is kept, since a later one must be strictly nearer to
// the start.
Hit first_cue(const Message& m, const Phrases& cues) {
  Hit best;
  for (auto p : cues)
    if (auto at = find_word(m.text, p); at != std::string::npos && (!best.found() || at < best.at)) best = {at, p};
  return best;
}

// Counts different phrases, not occurrences: "sale" written five times is 1. Phrases that overlap
// count separately, so "on sale" scores 2 in the marketing list, once as "sale" and once as "on
// sale".
int count_cues(const Message& m, const Phrases& cues) {
  int n = 0;
  for (auto p : cues)
    if (find_word(m.text, p) != std::string::npos) ++n;
  return n;
}

// ---- keywords --------------------------------------------------------------------------------

struct Category {
  // The id goes into the reply as the category name, and classify and cues_of compare against it
  // literally. Renaming one here means changing those comparisons and the lists in
  // answer_custom_rules and answer_briefing_extraction.
  std::string_view id;
  Phrases cues;
};

// In order of precedence when two categories find as many cues.
const std::vector<Category>& categories() {
  // Built once and kept for the life of the program, so classify can hold a pointer to an entry
  // and cues_of can return a reference. Cues must be in lower case, because they are compared with
  // lower-case text. Moving an entry changes which category wins a tie.
  static const std::vector<Category> all = {
      {"spam",
       {"verify your account", "verify your identity", "confirm your identity", "account has been suspended",
        "account will be suspended", "account has been locked", "wire transfer", "bitcoin", "cryptocurrency",
        "crypto investment", "lottery", "you have won", "you've won", "claim your prize", "gift card", "inheritance",
        "beneficiary", "million dollars", "viagra", "guaranteed returns", "pending refund", "mailbox is full",
        "password expires", "100% free"}},
      {"cold_email",
       {"15-minute call", "15 minute call", "quick call", "quick chat", "call next week", "book a demo",
        "schedule a demo", "short demo", "would you be open", "are you open to", "worth a chat", "worth a call",
        "we help companies", "we help teams", "we help brands", "we help businesses", "i help", "i came across",
        "loved what you", "our agency", "lead generation", "more clients", "book more", "grow your revenue",
        "partnership opportunity", "circling back", "following up on my last", "bumping this", "cut your",
        "pipeline", "outsourcing", "book a meeting", "happy to show you", "case study"}},
      {"security_alert",
       {"verification code", "security alert", "new sign-in", "sign-in attempt", "password reset",
        "reset your password", "one-time code", "login code", "two-factor", "2-step verification", "security code"}},
      {"dev_notifications",
       {"pull request", "merge request", "github", "gitlab", "build failed", "workflow run", "run failed",
        "dependabot", "deploy failed", "deployment"}},
      {"shipping", {"has shipped", "out for delivery", "tracking number", "was delivered", "has been delivered",
                    "on its way", "shipment"}},
      {"commerce", {"receipt", "order confirmation", "your order", "invoice", "payment received", "total charged",
                    "order #", "amount due", "your bill"}},
      {"calendar", {"invitation:", "calendar invite", "rsvp", "meeting invite", "accepted:", "declined:",
                    "rescheduled", ".ics", "updated invitation"}},
      {"travel", {"flight", "boarding pass", "itinerary", "hotel reservation", "check-in", "car rental"}},
      {"finance", {"statement is ready", "direct deposit", "account balance", "brokerage", "your statement",
                   "low balance"}},
      {"health", {"patient portal", "prescription", "lab results", "test results", "appointment reminder"}},
      {"legal", {"terms of service", "privacy policy", "updated terms", "legal notice", "subpoena"}},
      {"social", {"linkedin", "new follower", "connection request", "liked your", "mentioned you",
                  "commented on", "friend request"}},
      {"recruiter", {"recruiter", "job opportunity", "new role", "your background", "hiring for", "open position"}},
      {"fundraising", {"donate", "donation", "chip in", "fundraiser", "matching gift"}},
      {"family", {"school", "teacher", "pta", "field trip", "permission slip", "swim club", "parents"}},
      {"marketing",
       {"% off", "sale", "on sale", "sale ends", "discount", "promo code", "coupon", "limited time", "shop now",
        "free shipping", "exclusive offer", "offer ends", "new arrivals", "black friday", "cyber monday", "buy now",
        "save up to", "ends tonight", "last chance", "use code"}},
      {"newsletter",
       {"newsletter", "digest", "weekly roundup", "roundup", "this week in", "in this issue", "issue #", "edition",
        "read online", "view in browser", "view this email in your browser", "you are receiving this",
        "you're receiving this", "subscribers", "monthly update", "weekly update", "upcoming events"}},
      {"personal",
       {"dinner", "lunch", "coffee", "weekend", "birthday", "mom", "dad", "love you", "see you", "catch up",
        "miss you", "how are you", "hope you're well", "hope you are well", "thanks so much", "the kids",
        "photos from", "party", "vacation", "congrats"}},
  };
  return all;
}

// Phrases that ask the reader for something. They raise the personal score, serve as a quote for
// it, and decide in the briefing whether action is needed, so an addition here affects both kinds
// of answer.
const Phrases kRequestCues = {"can you", "could you", "would you", "will you", "let me know", "are you free",
                              "are you available", "what do you think", "get back to me", "your thoughts", "can we",
                              "please reply", "please confirm", "please review", "please send", "need your",
                              "by friday", "by monday", "by tomorrow", "by end of", "asap"};
// Any one of these marks a message as bulk in classify, just as a List-Id does, and so rules out
// "personal".
const Phrases kUnsubscribeCues = {"unsubscribe", "opt out", "opt-out", "manage preferences", "email preferences"};

// An unknown id gives an empty list, which matches nothing. That list is static so that the
// returned reference stays valid.
const Phrases& cues_of(std::string_view id) {
  for (const auto& c : categories())
    if (c.id == id) return c.cues;
  static const Phrases none;
  return none;
}

// The defaults are the complete answer for a message in which no category scores.
struct Verdict {
  std::string category = "unknown";
  int confidence = 35;
  std::string reasoning = "No phrase in the email points to a category.";
};

// The question mark is looked for in the body alone, while the request phrases may also stand in
// the subject or sender.
bool asks_something(const Message& m) {
  return first_cue(m, kRequestCues).found() || m.body.find('?') != std::string::npos;
}

// Each category scores one point per cue found, plus adjustments from the headers, and the highest
// score wins. For example "sale" with "unsubscribe" gives marketing 1 + 1 = 2 and newsletter 0 + 1
// = 1, so marketing wins.
Verdict classify(const Message& m) {
  const bool bulk = !m.list_id.empty() || first_cue(m, kUnsubscribeCues).found();
  const Category* best = nullptr;
  int best_score = 0;
  for (const auto& c : categories()) {
    int score = count_cues(m, c.cues);
    // These points need no cue: a List-Id alone gives 2 + 1 = 3, and an opt-out phrase alone gives
    // 1. Marketing, spam and the others below add their bonus under their own conditions.
    if (c.id == "newsletter") score += (m.list_id.empty() ? 0 : 2) + (bulk ? 1 : 0);
    // The bonus needs a cue first; otherwise each bulk message would gain a marketing point
    // without any sales wording.
    if (c.id == "marketing" && score > 0 && bulk) score += 1;
    if (c.id == "spam" && score > 0 && !m.spam_signals.empty()) score += 1;
    // This point is given even without a cue, so a sender noted as "self-bumped" in the heuristics
    // line can be cold_email on that alone.
    if (c.id == "cold_email" && m.heuristics.find("self-bumped") != std::string::npos) score += 1;
    if (c.id == "personal") {
      // A person writing to the recipient: no list, no opt-out, a reply or a question.
      if (bulk) score = 0;
      else score += (lower(m.subject).starts_with("re:") ? 1 : 0) + (asks_something(m) ? 1 : 0);
    }
    // Strictly greater, so the category listed first keeps a tie, and a score of 0 never selects
    // anything.
    if (score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  Verdict v;
  if (!best) return v;
  v.category = std::string(best->id);
  // One point gives 75, two give 86, and three would give 97 but are capped at 95.
  v.confidence = std::min(95, 64 + 11 * best_score);
  // A category can win without a cue of its own, so the quote has fallbacks. A personal mail that
  // scored by "Re:" or a question may quote its request phrase; a newsletter that scored by its
  // header names the List-Id; what remains quotes the subject.
  Hit hit = first_cue(m, best->cues);
  if (!hit.found() && best->id == "personal") hit = first_cue(m, kRequestCues);
  if (hit.found()) v.reasoning = "\"" + sentence_at(m, hit.at) + "\"";
  else if (!m.list_id.empty()) v.reasoning = "List-Id: " + m.list_id;
  else v.reasoning = "\"" + trim(m.subject) + "\"";
  return v;
}

std::string verdict_json(const Verdict& v) {
  return json{{"category", v.category}, {"confidence", v.confidence}, {"reasoning", v.reasoning}}.dump();
}

// ---- the prompts ------------------------------------------------------------------------------

std::string answer_custom_rules(const std::string& prompt, const Message& m) {
  // "<id> = emails that are: <description>" lines after "Categories:", up to the "none" line.
  struct Rule {
    // The id is returned unchanged as the category of the reply; the description is what gets
    // matched.
    std::string id, description;
  };
  std::vector<Rule> rules;
  std::size_t at = prompt.find("\nCategories:\n");
  if (at != std::string::npos) {
    // 13 is the length of the searched heading with both its line breaks, so pos is at the first
    // rule line.
    std::size_t pos = at + 13;
    while (pos < prompt.size()) {
      std::size_t eol = prompt.find('\n', pos);
      if (eol == std::string::npos) eol = prompt.size();
      std::string line = prompt.substr(pos, eol - pos);
      pos = eol + 1;
      auto eq = line.find(" = ");
      // The first line without " = " ends the list, as does the id "none", so prompt text after
      // the rules is not read as a rule. The split is at the first " = "; later ones stay in the
      // description.
      if (eq == std::string::npos) break;
      std::string id = line.substr(0, eq);
      if (id == "none") break;
      std::string description = line.substr(eq + 3);
      // 17 is the length of the fixed lead-in. Without it removed, its words would be scanned
      // along with the description.
      if (begins(description, "emails that are: ")) description = description.substr(17);
      rules.push_back({id, description});
    }
  }
  // Maps words a user may write in a rule to the category ids of classify. Matching is by whole
  // word, which is why singular and plural forms are listed separately.
  static const std::vector<std::pair<std::string_view, std::string_view>> kCategoryWords = {
      {"newsletter", "newsletter"}, {"newsletters", "newsletter"}, {"digest", "newsletter"},
      {"marketing", "marketing"},   {"promotional", "marketing"},  {"promotions", "marketing"},
      {"cold", "cold_email"},       {"pitch", "cold_email"},       {"pitches", "cold_email"},
      {"outreach", "cold_email"},   {"spam", "spam"},              {"phishing", "spam"},
      {"personal", "personal"},     {"friends", "personal"},       {"receipts", "commerce"},
      {"invoices", "commerce"},     {"shipping", "shipping"},      {"recruiters", "recruiter"},
      {"social", "social"},         {"school", "family"}};
  // Words that say nothing about the content sought, such as actions and pronouns; counting them
  // would let unrelated messages reach the threshold of two points.
  static const Phrases kStop = {"emails", "email", "from", "that", "are", "about", "with", "which", "this", "those",
                                "these", "have", "sent", "anything", "messages", "message", "archive", "trash",
                                "move", "label", "quarantine", "folder", "every", "into", "them", "they", "their",
                                "there", "where", "when", "what", "only", "also", "like", "some", "such", "other",
                                "more", "than", "then", "mail", "being", "been", "were", "will", "would", "should",
                                "could", "inbox", "any", "all", "the", "and", "for", "not", "but"};
  // Classified once, since the verdict depends on the message and not on the rule being scored.
  const Verdict verdict = classify(m);
  std::string best_id = "none", reasoning = "No rule's criteria appear in the email.";
  int best_score = 0;
  for (const auto& r : rules) {
    const std::string d = lower(r.description);
    int score = 0;
    std::string why;
    for (auto [word, category] : kCategoryWords)
      if (find_word(d, word) != std::string::npos && verdict.category == category) {
        // A rule that names the message's category gets 3 points, enough to match by itself. The
        // break keeps "promotional marketing" from earning them twice.
        score += 3;
        why = "Reads as " + std::string(category) + ": " + verdict.reasoning;
        break;
      }
    // Other words of the description that the message contains.
    std::size_t pos = 0;
    // Splits the description into words that may contain "@", ".", "-" and "_", so an address or
    // domain stays in one piece. A full stop or hyphen at the end is cut off as punctuation.
    while (pos < d.size()) {
      while (pos < d.size() && !(alnum(d[pos]) || d[pos] == '@')) ++pos;
      std::size_t end = pos;
      while (end < d.size() && (alnum(d[end]) || std::string_view("@.-_").find(d[end]) != std::string_view::npos)) ++end;
      std::string word = d.substr(pos, end - pos);
      while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.pop_back();
      pos = end;
      // Words under four characters are passed over, which also covers the empty word left when
      // only punctuation remained.
      if (word.size() < 4 || std::find(kStop.begin(), kStop.end(), word) != kStop.end()) continue;
      if (auto hit = find_word(m.text, word); hit != std::string::npos) {
        // An address or domain is specific enough to match alone with 2 points; a plain word gives
        // 1, so two are needed. For "invoices from example.com" a message from that domain gets 2
        // even if it is no invoice.
        score += word.find_first_of("@.") != std::string::npos ? 2 : 1;
        // The first reason found is kept, so a category match explains the result in preference to
        // a single word.
        if (why.empty()) why = "The email says \"" + sentence_at(m, hit, 80) + "\"";
      }
    }
    // Below two points a rule does not match. On equal scores the rule listed first wins.
    if (score >= 2 && score > best_score) {
      best_score = score;
      best_id = r.id;
      reasoning = why;
    }
  }
  // A match gives 82 for two points, 88 for three and 94 for four, then the cap of 95. The 90 for
  // "none" is fixed and does not reflect near misses.
  const int confidence = best_id == "none" ? 90 : std::min(95, 70 + 6 * best_score);
  return json{{"category", best_id}, {"confidence", confidence}, {"reasoning", reasoning}}.dump();
}

// Fills each field with the sentence around the earliest cue of its list, or null. The lists are
// independent, so one sentence can appear in several fields.
std::string answer_signals(const Message& m) {
  static const Phrases kCta = {"call", "demo", "shop now", "click", "reply", "sign up", "register", "buy now",
                               "let me know", "book"};
  static const Phrases kMoney = {"$", "price", "cost", "% off", "payment", "invoice", "pay", "refund", "discount"};
  static const Phrases kUrgency = {"urgent", "immediately", "within 24 hours", "today only", "suspended", "expires",
                                   "last chance", "ends tonight", "asap"};
  // The declared return type is needed because the two returns differ: a JSON null when nothing is
  // found, a string otherwise.
  auto quote = [&](const Phrases& cues) -> json {
    Hit h = first_cue(m, cues);
    if (!h.found()) return nullptr;
    return sentence_at(m, h.at, 120);
  };
  // Wording of a cold e-mail is preferred as the sender's intent; marketing wording is used only
  // when there is none.
  json intent = quote(cues_of("cold_email"));
  if (intent.is_null()) intent = quote(cues_of("marketing"));
  return json{{"sender_intent", intent},
              {"call_to_action", quote(kCta)},
              {"money_payment_language", quote(kMoney)},
              {"urgency_threat_language", quote(kUrgency)},
              {"unsubscribe_newsletter_language", quote(kUnsubscribeCues)},
              {"personal_relationship_language", quote(cues_of("personal"))}}
      .dump();
}

// Decides first whether the message needs action, then derives type, summary, importance, deadline
// and evidence from further cue lists. Fields keep the defaults set in out unless a later step
// replaces them.
std::string answer_briefing_extraction(const Message& m) {
  const Verdict v = classify(m);
  static const Phrases kNoAction = {"newsletter", "marketing", "spam", "cold_email", "social"};
  static const Phrases kPay = {"amount due", "payment due", "please pay", "balance due", "due date"};
  const Hit ask = first_cue(m, kRequestCues);
  const Hit pay = first_cue(m, kPay);
  const std::size_t question = m.body.find('?');
  // The category is a veto: a newsletter asking "can you" needs no action. Outside those
  // categories a request, a payment phrase or a bare question mark in the body is enough.
  const bool needs = std::find(kNoAction.begin(), kNoAction.end(), v.category) == kNoAction.end() &&
                     (ask.found() || pay.found() || question != std::string::npos);
  json out = {{"needsAction", needs}, {"actionSummary", nullptr}, {"actionType", "none"},
              {"deadline", nullptr},  {"importance", "low"},      {"evidence", nullptr}};
  // Without an action the evidence is the verdict's reasoning, and the summary stays null, the
  // type "none" and the importance "low".
  if (!needs) {
    out["evidence"] = v.reasoning;
    return out.dump();
  }
  struct Kind {
    std::string_view type;
    Phrases cues;
  };
  // Tried in this order, whatever the order in the message: a mail with both "confirm" and "are
  // you free" becomes "schedule".
  static const std::vector<Kind> kKinds = {
      {"schedule", {"are you free", "are you available", "find a time", "schedule", "meet", "call on"}},
      {"confirm", {"confirm", "rsvp"}},
      {"review", {"review", "take a look", "look over", "feedback", "thoughts on"}},
      {"submit", {"send me", "send over", "submit", "fill out", "upload", "sign the"}},
      {"decide", {"decide", "which one", "choose", "decision"}},
  };
  // A payment phrase settles the type and skips the table below; "reply" is the type when no entry
  // there matches.
  std::string type = pay.found() ? "pay" : "reply";
  Hit evidence = pay.found() ? pay : ask;
  if (!pay.found())
    for (const auto& k : kKinds)
      if (Hit h = first_cue(m, k.cues); h.found()) {
        type = std::string(k.type);
        // A request phrase stays the evidence if there was one; the cue that chose the type is
        // quoted only in its absence.
        if (!evidence.found()) evidence = h;
        break;
      }
  const std::string name = display_name(m.from);
  std::string subject = trim(m.subject);
  // 57 characters and three dots make exactly 60, which leaves room for the name and the wording
  // around it in the summary.
  if (subject.size() > 60) subject = subject.substr(0, 57) + "...";
  std::string summary = type == "pay"        ? "Pay " + subject
                        : type == "schedule" ? "Find a time with " + name + ": " + subject
                        : type == "confirm"  ? "Confirm for " + name + ": " + subject
                        : type == "review"   ? "Review what " + name + " sent: " + subject
                        : type == "submit"   ? "Send " + name + " what was asked: " + subject
                        : type == "decide"   ? "Decide for " + name + ": " + subject
                                             : "Reply to " + name + " about " + subject;
  if (summary.size() > 120) summary.resize(120);
  out["actionSummary"] = summary;
  out["actionType"] = type;
  static const Phrases kUrgent = {"urgent", "asap", "today", "immediately", "end of day", "eod", "tomorrow"};
  out["importance"] = first_cue(m, kUrgent).found() ? "high" : "normal";
  // An ISO date written in the message is its deadline.
  for (std::size_t i = 0; i + 10 <= m.body.size(); ++i) {
    // Tests one character of a ten-character window at i; the loop bound keeps i + 9 inside the
    // body. The first text shaped like four digits, two and two with hyphens wins, unless a letter
    // or digit stands directly before it.
    auto d = [&](std::size_t k) { return std::isdigit(static_cast<unsigned char>(m.body[i + k])) != 0; };
    if (d(0) && d(1) && d(2) && d(3) && m.body[i + 4] == '-' && d(5) && d(6) && m.body[i + 7] == '-' && d(8) && d(9) &&
        (i == 0 || !alnum(m.body[i - 1]))) {
      out["deadline"] = m.body.substr(i, 10);
      break;
    }
  }
  // If no phrase was found, needs can be true only through the question mark, so question is a
  // valid position here. It counts from the start of the body; the subject's length and its line
  // break shift it into the original text.
  const std::size_t at = evidence.found() ? evidence.at : m.subject.size() + 1 + question;
  out["evidence"] = sentence_at(m, at);
  return out.dump();
}

// Counts the marked lines of the ACTIONS block and words a short paragraph from the totals, naming
// the first item. Two new and one waiting give "You have 3 things to act on, 2 new and 1 still
// waiting from before."
std::string answer_briefing_summary(const std::string& block) {
  int fresh = 0, waiting = 0;
  std::string first_from, first_action;
  std::string counts;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t eol = block.find('\n', pos);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    pos = eol + 1;
    // The full stop before the bracket ties the tag to a numbered item, such as "1. [NEW] ...".
    // Lines with neither tag are not counted.
    const bool is_new = line.find(". [NEW] ") != std::string::npos;
    const bool is_waiting = line.find(". [STILL WAITING] ") != std::string::npos;
    if (begins(line, "Also: ")) counts = line.substr(6);
    if (!is_new && !is_waiting) continue;
    (is_new ? fresh : waiting) += 1;
    if (first_from.empty()) {
      // Skips the bracket and the space after it. "1. [NEW] Ann Lee: Reply about lunch" gives the
      // sender "Ann Lee" and the action "Reply about lunch"; without ": " the rest is the sender
      // and the action stays empty.
      std::string rest = line.substr(line.find(']') + 2);
      auto colon = rest.find(": ");
      first_from = trim(rest.substr(0, colon));
      first_action = colon == std::string::npos ? "" : trim(rest.substr(colon + 2));
    }
  }
  const int total = fresh + waiting;
  std::string summary;
  if (total == 0) {
    summary = "A quiet day: nothing is waiting on you. The rest is worth a glance when you have a moment.";
  } else {
    summary = "You have " + std::to_string(total) + (total == 1 ? " thing" : " things") + " to act on";
    if (fresh && waiting)
      summary += ", " + std::to_string(fresh) + " new and " + std::to_string(waiting) + " still waiting from before.";
    else if (waiting)
      summary += ", all of it still waiting from before.";
    else
      summary += ", all of it new.";
    if (!first_action.empty()) {
      std::string action = first_action;
      // The action is shortened before its closing punctuation is stripped, so the full stop added
      // below does not double one.
      if (action.size() > 150) action = action.substr(0, 150);
      while (!action.empty() && std::string_view(".!? ").find(action.back()) != std::string_view::npos) action.pop_back();
      summary += " Start with " + first_from + ": " + action + ".";
    }
  }
  if (summary.size() > 400) summary.resize(400);
  (void)counts;
  return json{{"summary", summary}}.dump();
}

// Returns the trimmed rest of the first line that starts with head; a mention in mid-line is
// passed over. A missing line and an empty value both give an empty string, and callers treat them
// alike.
std::string line_value(const std::string& prompt, std::string_view head) {
  for (std::size_t at = prompt.find(head); at != std::string::npos; at = prompt.find(head, at + 1)) {
    if (at != 0 && prompt[at - 1] != '\n') continue;
    std::size_t eol = prompt.find('\n', at);
    return trim(prompt.substr(at + head.size(), (eol == std::string::npos ? prompt.size() : eol) - at - head.size()));
  }
  return "";
}

// An unknown or missing action reads as "Archive", so answer_refine has a verb in any case.
std::string action_verb(const std::string& action) {
  if (action == "trash") return "Trash";
  if (action == "quarantine") return "Quarantine";
  if (action == "move_to_folder") return "Move";
  if (action == "label") return "Label";
  return "Archive";
}

// Suggests a rule built on the sender's domain. For a trash rule and a mail from example.org it is
// "Trash emails from example.org"; in the exclusion case "except those about" and the subject
// follow.
std::string answer_refine(const std::string& prompt, const Message& m) {
  const std::string verb = action_verb(line_value(prompt, "- action: "));
  const std::string domain = sender_domain(m.from);
  const std::string subject = trim(m.subject);
  // Both forms of the prompt arrive here through the shorter opening "Rewrite the rule so", so the
  // full sentence has to be tested to tell them apart.
  const bool exclude = begins(prompt, "Rewrite the rule so this email would NOT match it.");
  std::string suggestion =
      exclude ? verb + " emails from " + (domain.empty() ? "this sender" : domain) + " except those about " + subject
              : verb + " emails from " + (domain.empty() ? "this sender" : domain);
  return json{{"suggested_description", suggestion},
              {"reasoning", "The sender's domain stays the same across these emails, the subject does not."}}
      .dump();
}

std::string answer_mismatch(const std::string& prompt) {
  const std::string failed = line_value(prompt, "- failed_constraint: ");
  const std::string label = line_value(prompt, "- label: ");
  // Tested before the failed constraint, because a rule that is turned off was not checked at all.
  // A missing line is not "false" and so counts as turned on.
  if (line_value(prompt, "- enabled: ") == "false")
    return json{{"reasoning", "\"" + label + "\" is turned off, so it was not checked for this email."}}.dump();
  if (!failed.empty())
    return json{{"reasoning", "The rule needs " + failed + ", and this email does not meet that."}}.dump();
  return json{{"reasoning", "\"" + label + "\" looks for a different sender or subject than this email has."}}.dump();
}

// Reads sender, subject, link and attachment conditions from the wording of the rule. Fields for
// which nothing is recognised are still present in the reply, as null.
std::string answer_constraints(const std::string& prompt) {
  std::string rule = line_value(prompt, "Rule: ");
  // The prompt may give the rule in quotation marks. They must go first, or the search for a
  // quoted subject would begin at the rule's own opening mark.
  if (rule.size() >= 2 && rule.front() == '"' && rule.back() == '"') rule = rule.substr(1, rule.size() - 2);
  // Matching uses the lower-case copy, while the quoted subject is cut from rule itself, so it
  // keeps its capitals.
  const std::string d = lower(rule);
  json from = {{"email", nullptr}, {"domain", nullptr}, {"displayName", nullptr}};
  json subject = {{"contains", nullptr}};
  // An address, or a domain after "from", is the sender; a quoted text after "subject" its subject.
  std::size_t pos = 0;
  while (pos < d.size()) {
    while (pos < d.size() && !(alnum(d[pos]) || d[pos] == '*')) ++pos;
    std::size_t end = pos;
    while (end < d.size() && (alnum(d[end]) || std::string_view("@.-_*").find(d[end]) != std::string_view::npos)) ++end;
    std::string word = d.substr(pos, end - pos);
    while (!word.empty() && word.back() == '.') word.pop_back();
    // pos is the start of the word, so this looks at the five characters just before it. "from
    // *.example.com" gives the domain "example.com", while a domain elsewhere in the rule is
    // ignored. An address needs no "from", and a later address replaces an earlier one.
    const bool after_from = pos >= 5 && d.compare(pos - 5, 5, "from ") == 0;
    if (word.find('@') != std::string::npos) from["email"] = word;
    else if (after_from && word.find('.') != std::string::npos) from["domain"] = word.starts_with("*.") ? word.substr(2) : word;
    pos = end;
  }
  // Takes the first quoted text of the rule once the word "subject" occurs somewhere in it. An
  // empty pair of quotes leaves the field null.
  if (d.find("subject") != std::string::npos)
    if (auto q = rule.find('"'); q != std::string::npos)
      if (auto q2 = rule.find('"', q + 1); q2 != std::string::npos && q2 > q + 1)
        subject["contains"] = rule.substr(q + 1, q2 - q - 1);
  json out = {{"from", from},
              {"subject", subject},
              {"to", {{"email", nullptr}, {"domain", nullptr}}},
              {"cc", {{"email", nullptr}, {"domain", nullptr}}},
              {"body", {{"contains", nullptr}}},
              {"listId", {{"contains", nullptr}}},
              {"hasUnsubscribeLink", d.find("unsubscribe link") != std::string::npos ? json(true) : json(nullptr)},
              {"hasAttachment", d.find("attachment") != std::string::npos ? json(true) : json(nullptr)},
              {"attachmentName", {{"contains", nullptr}}},
              {"inReplyTo", nullptr},
              {"isDirectRecipient", nullptr},
              {"numRecipients", {{"greaterThan", nullptr}, {"lessThan", nullptr}}}};
  return out.dump();
}

// Makes a title from the first six words of the rule text, so "archive all newsletters from
// example.com please now" becomes "Archive all newsletters from example.com please". Runs of white
// space and line breaks become single spaces.
std::string answer_title(const std::string& prompt) {
  std::string rule;
  // 12 is the length of the heading with both line breaks; the rest of the prompt is taken as the
  // rule.
  if (auto at = prompt.find("\nRule text:\n"); at != std::string::npos) rule = trim(prompt.substr(at + 12));
  std::string title;
  int words = 0;
  std::size_t pos = 0;
  while (pos < rule.size() && words < 6) {
    while (pos < rule.size() && std::isspace(static_cast<unsigned char>(rule[pos]))) ++pos;
    std::size_t end = rule.find_first_of(" \t\n", pos);
    if (end == std::string::npos) end = rule.size();
    if (end > pos) {
      if (!title.empty()) title += " ";
      title += rule.substr(pos, end - pos);
      ++words;
    }
    pos = end;
  }
  // Quotes are removed before the trailing punctuation, so a mark hidden behind a closing quote is
  // stripped too. If nothing is left, the reply falls back to "Custom Rule".
  title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
  while (!title.empty() && std::string_view(".,;:!?").find(title.back()) != std::string_view::npos) title.pop_back();
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return json{{"title", title.empty() ? "Custom Rule" : title}}.dump();
}

// Goes through the links once and remembers two candidates, both as the number in the brackets,
// not the line's place in the list. The value -1 means none so far.
std::string answer_link_choice(const std::string& block) {
  // "- [i] url" lines; an https link that names unsubscribing wins, then any https link.
  int chosen = -1, https = -1;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t eol = block.find('\n', pos);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    pos = eol + 1;
    if (!begins(line, "- [")) continue;
    // Reads the digits after "- [" and stops at the closing bracket.
    const int index = std::atoi(line.c_str() + 3);
    // Lower case makes the scheme and the key words match in whatever case the link is written.
    const std::string url = lower(line.substr(line.find(']') + 1));
    if (url.find("https://") == std::string::npos) continue;
    // Both candidates keep their first hit, so among several suitable links the one listed
    // earliest is selected.
    if (https < 0) https = index;
    if (chosen < 0 && (url.find("unsub") != std::string::npos || url.find("opt") != std::string::npos)) chosen = index;
  }
  if (chosen < 0) chosen = https;
  if (chosen < 0) return json{{"selected_index", nullptr}, {"reason", "None of the links is an https page."}}.dump();
  return json{{"selected_index", chosen}, {"reason", "An https link that reads as the unsubscribe page."}}.dump();
}

}  // namespace

// Returns nullopt for a prompt with an opening it does not know, which leaves the reply to the
// caller. The openings must match the prompts' wording exactly, so a reworded prompt needs a
// change here.
std::optional<std::string> keyword_model_reply(const std::string& prompt) {
  if (begins(prompt, "Reply with exactly: OK.")) return std::string("OK");
  // Parsing is put off until a branch needs the message. A missing EMAIL block is read as an empty
  // message, which classify answers with "unknown" and a confidence of 35.
  auto email = [&] { return read_message(untrusted_block(prompt, "EMAIL").value_or("")); };
  if (begins(prompt, "You are an email classification engine.")) return verdict_json(classify(email()));
  if (begins(prompt, "Decide if the email between")) return answer_custom_rules(prompt, email());
  if (begins(prompt, "You are an email signal extractor.")) return answer_signals(email());
  if (begins(prompt, "You are a briefing-extraction engine.")) return answer_briefing_extraction(email());
  if (begins(prompt, "You are writing the opening paragraph of a personal email briefing."))
    return answer_briefing_summary(untrusted_block(prompt, "ACTIONS").value_or(""));
  if (begins(prompt, "Rewrite the rule so")) return answer_refine(prompt, email());
  if (begins(prompt, "Explain why this email did not match")) return answer_mismatch(prompt);
  if (begins(prompt, "You are analyzing a custom email filter rule")) return answer_constraints(prompt);
  if (begins(prompt, "Create a short title for this email filtering rule")) return answer_title(prompt);
  // Uses the raw block, because the link lines are a list and not an e-mail with headers; an empty
  // block leads to a null selection.
  if (begins(prompt, "Choose the best unsubscribe URL")) return answer_link_choice(untrusted_block(prompt, "EMAIL").value_or(""));
  return std::nullopt;
}

}  // namespace tovrand::test
