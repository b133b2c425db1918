// Message records from FETCH answers: the bulk fetch with its one-by-one fallback, new
// mail above a UID, mail since an instant, and the "mail:new" announcement.
#include <algorithm>

#include "imap/internal.hpp"
#include "util/text.hpp"
#include "imap/modified_utf7.hpp"
#include "imap/tokenizer.hpp"

namespace tovrand::imap {

namespace {

// Three letters per month, so month n starts at (n - 1) * 3: March is at 6. The date parser and
// the SINCE query both slice it this way.
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool has_seen_flag(const FetchResponse& r) {
  for (const auto& f : r.flags)
    if (tok::iequals(f, "\\Seen")) return true;
  return false;
}

// A section that is present but empty still wins over the second name, because only the pointer is
// tested. The result points into r and must not outlive it.
const std::string* first_section(const FetchResponse& r, std::string_view a, std::string_view b) {
  if (const auto* s = r.section(a)) return s;
  return r.section(b);
}

// A message's ENVELOPE fields as text. The server hands the header bytes over as they are, so
// with the header section at hand a stretch that is not UTF-8 is read as in the full message:
// in the charset the message declares, else windows-1252. Without one there is no charset to
// go by and such bytes are replaced. The charset is looked up once per message, and only for
// a field that needs it: each lookup reads the whole section, and an envelope can hold as
// many addresses as the section has room for.
class EnvelopeReader {
 public:
  // Keeps a view, not a copy: the header bytes must outlive the reader.
  explicit EnvelopeReader(std::string_view header_section) : header_(header_section) {}

  std::string text(std::string_view bytes) {
    // Bytes that are valid UTF-8 are taken as such even when the message declares another charset.
    if (header_.empty() || text::valid_utf8(bytes)) return trimmed_text(bytes);
    if (!charset_) charset_ = mail::header_charset(header_);
    std::string decoded = mail::header_bytes_text(bytes, *charset_);
    return std::string(text::trim(decoded));
  }

  // A missing mailbox or host leaves the other part alone, without an "@". A name equal to the
  // address is dropped, so the same text does not appear twice.
  std::string address(const EnvelopeAddress& a) {
    std::string mailbox = a.mailbox ? text(*a.mailbox) : std::string();
    std::string host = a.host ? text(*a.host) : std::string();
    std::string address;
    if (!mailbox.empty() && !host.empty())
      address = fmt::format("{}@{}", mailbox, host);
    else
      address = !mailbox.empty() ? mailbox : host;
    std::string name = a.name ? text(*a.name) : std::string();
    if (!name.empty() && name != address) return fmt::format("{} <{}>", name, address);
    return address;
  }

  std::string addresses(const std::vector<EnvelopeAddress>& list) {
    std::string out;
    for (const auto& a : list) {
      std::string one = address(a);
      // An entry with no name, mailbox or host, such as the one that ends a group in RFC 3501,
      // adds neither text nor a separator.
      if (one.empty()) continue;
      if (!out.empty()) out += ", ";
      out += one;
    }
    return out;
  }

 private:
  std::string_view header_;
  std::optional<std::string> charset_;
};

// Makes an empty field and a missing one look the same to users of the record.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Builds the record from the parsed ENVELOPE and uses the raw header only for the charset, the
// authentication check and the auto-submitted and bulk markers. Without a readable From there is
// no record. One reader serves all fields, so they share its charset lookup.
std::optional<mail::InboxMessage> build_from_envelope(std::string_view account_id, const FetchResponse& r,
                                                      const Envelope& env, std::string_view header) {
  EnvelopeReader read(header);
  std::string from = read.addresses(env.from);
  if (from.empty()) return std::nullopt;
  mail::InboxMessage m;
  m.account_id = std::string(account_id);
  // Needs from intact, so it has to stay ahead of the move into m.from below.
  m.inbound_authenticated = mail::check_inbound_authentication(header, from, mail::icloud_auth_policy());
  // The raw bytes become UTF-8 first; decode_header_text then works on that text.
  m.subject = env.subject ? mail::decode_header_text(read.text(*env.subject)) : std::string();
  m.to = read.addresses(env.to);
  m.cc = non_empty(read.addresses(env.cc));
  m.message_id = env.message_id ? non_empty(read.text(*env.message_id)) : std::nullopt;
  m.from = std::move(from);
  auto markers = mail::detect_auto_submitted(header);
  m.auto_submitted = markers.auto_submitted;
  m.bulk = markers.bulk;
  m.uid = r.uid;
  m.seq = r.seq;
  m.is_read = has_seen_flag(r);
  if (r.internal_date) m.internal_date_ms = parse_internal_date(*r.internal_date);
  return m;
}

// Expects the final fraction, with base and span already applied by the caller. The result of the
// emit is dropped, so a failed event does not stop a fetch.
void emit_progress(const std::optional<FetchProgress>& p, double fraction) {
  if (!p) return;
  (void)emit_event(p->app, p->event, Json{{"fraction", fraction}});
}

}  // namespace

// Reads the fields strictly in order and gives up at the first that does not fit. Example:
// "05-Mar-2026 13:00:00 +0200" is day 20517, so 1772668800 s, plus 46800 s for the time, minus
// 7200 s for the zone: 1772708400000 ms.
std::optional<std::uint64_t> parse_internal_date(std::string_view text) {
  tok::Cursor c{text, 0};
  tok::skip_spaces(c);
  auto day = tok::number(c);
  if (!day || !tok::expect(c, '-')) return std::nullopt;
  // Without this check a text that ends inside the month name would push the position past its
  // end.
  if (c.text.size() < c.pos + 3) return std::nullopt;
  std::string_view mon = c.text.substr(c.pos, 3);
  c.pos += 3;
  // Stays 0 when no name matches, which the check after the loop refuses.
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (tok::iequals(kMonths.substr(i * 3, 3), mon)) month = i + 1;
  if (month == 0 || !tok::expect(c, '-')) return std::nullopt;
  auto year = tok::number(c);
  if (!year || !tok::expect(c, ' ')) return std::nullopt;
  auto hh = tok::number(c);
  if (!hh || !tok::expect(c, ':')) return std::nullopt;
  auto mm = tok::number(c);
  if (!mm || !tok::expect(c, ':')) return std::nullopt;
  auto ss = tok::number(c);
  if (!ss || !tok::expect(c, ' ')) return std::nullopt;
  char sign = c.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  ++c.pos;
  std::size_t zone_start = c.pos;
  auto zone = tok::number(c);
  // The zone must be exactly four digits: "+200" would otherwise be split as 2 hours and 00
  // minutes. Text after the zone is refused too.
  if (!zone || c.pos - zone_start != 4 || !c.at_end()) return std::nullopt;
  // Day 31 passes here for every month; a date that days_from_civil does not accept ends at the
  // check after it. Second 60 is let through for leap seconds.
  if (*day > 31 || *hh > 23 || *mm > 59 || *ss > 60 || *zone % 100 > 59) return std::nullopt;
  auto days = mail::days_from_civil(*year, month, *day);
  if (!days) return std::nullopt;
  // The zone is hours and minutes in one number, not a count of minutes: 0530 gives 5 * 3600 + 30
  // * 60 = 19800 seconds.
  std::int64_t offset = static_cast<std::int64_t>(*zone / 100) * 3600 + static_cast<std::int64_t>(*zone % 100) * 60;
  if (sign == '-') offset = -offset;
  std::int64_t secs = static_cast<std::int64_t>(*days) * 86'400 + *hh * 3600 + *mm * 60 + *ss - offset;
  // The sum is signed so that this test works: "01-Jan-1970 00:30:00 +0100" gives -1800, which the
  // unsigned cast below would turn into a huge time.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * 1000;
}

std::string trimmed_text(std::string_view bytes) {
  std::string valid = text::utf8_lossy(bytes);
  return std::string(text::trim(valid));
}

// Makes a new reader for each call, so the charset lookup is not shared between calls. For a whole
// list under one header, EnvelopeReader::addresses does it once.
std::string format_envelope_address(const EnvelopeAddress& a, std::string_view header_section) {
  return EnvelopeReader(header_section).address(a);
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves i past the character just read, and the loop relies on that to end. The original bytes
    // are copied, so the characters that stay are not encoded anew.
    char32_t cp = next_code_point(text, i);
    if (!text::is_white_space(cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Takes one of two roads: a response with an ENVELOPE goes to build_from_envelope and its body is
// not looked at; otherwise the header and body sections go to build_icloud_message. kFetchItems
// asks for no ENVELOPE and so leads to the second road. Its BODY.PEEK items are answered under the
// plain BODY names looked up here.
std::optional<mail::InboxMessage> build_message(std::string_view account_id, const FetchResponse& r) {
  static const std::string empty;
  const std::string* header = first_section(r, "BODY[HEADER]", "RFC822.HEADER");
  // A missing section is read as empty text, so the pointer can be dereferenced below.
  if (!header) header = &empty;
  if (r.envelope) return build_from_envelope(account_id, r, *r.envelope, *header);
  const std::string* body = first_section(r, "BODY[]", "RFC822");
  if (!body) body = first_section(r, "BODY[TEXT]", "RFC822.TEXT");
  if (!body) body = &empty;
  mail::ImapFetchedMessage fetched;
  fetched.seq = r.seq;
  fetched.uid = r.uid;
  fetched.seen = has_seen_flag(r);
  if (r.internal_date) fetched.internal_date_ms = parse_internal_date(*r.internal_date);
  fetched.header_section = *header;
  fetched.body_section = *body;
  return mail::build_icloud_message(account_id, fetched);
}

// Returns the number of records built, which can be below the number of ids. Records given to
// on_record before a failure are not taken back, so a caller that gets an error must treat them as
// an incomplete set.
Result<std::size_t> fetch_messages_each(ImapSession& session, std::string_view account_id,
                                        std::vector<std::uint32_t> ids, std::string_view items,
                                        const std::optional<FetchProgress>& progress, FetchEachMode mode,
                                        const RecordSink& on_record) {
  // No command is sent, as IMAP has no empty id set, but the progress still reaches the end of its
  // span.
  if (ids.empty()) {
    if (progress) emit_progress(progress, progress->base + progress->span);
    return std::size_t{0};
  }
  // Decided by the function's address: a wrapper around fetch_by_uid_each would count as fetching
  // by sequence, and the wrong kind of number would be noted as delivered.
  const bool by_uid = mode == &fetch_by_uid_each;
  std::size_t records = 0;
  // A command that failed and took the session with it: the rest cannot be fetched here,
  // and what was fetched is not the whole set.
  auto lost = [&](std::string_view error, std::size_t done, std::size_t total) {
    log_stage("fetch.messages.lost", account_id, std::nullopt,
              fmt::format("connection lost after {} of {} identifiers: {}", done, total, error));
  };
  auto start = steady_now_ms();
  log_stage("fetch.messages.start", account_id, std::nullopt, fmt::format("fetching {} identifiers", ids.size()));

  // Bulk: every record is built as soon as its response has been read, so only one
  // message's bytes are held at a time. A long set goes out as several commands, each within
  // what a server takes on one line. The progress cadence counts responses.
  const std::size_t total = ids.size();
  const double expected = static_cast<double>(total);
  std::size_t responses = 0;
  std::size_t done = 0;  // ids of the commands finished so far
  bool all_bulk = true;
  for (auto& chunk : split_id_set(ids)) {
    std::vector<std::uint32_t> delivered;
    auto bulk = mode(session, chunk.set, items, [&](FetchResponse& r) {
      // Counted before the record is built, so responses that yield none still move the progress
      // on.
      std::size_t i = responses++;
      if (auto m = build_message(account_id, r)) {
        // A UID is never 0 in IMAP, so a response without one cannot mark another id as delivered.
        delivered.push_back(by_uid ? r.uid.value_or(0) : r.seq);
        ++records;
        on_record(std::move(*m));
      }
      // With 50 ids, base 0 and span 1, the 20th response reports 0.4. The cap is needed because a
      // server may send FETCH responses that were not asked for, which can take the count past the
      // total.
      if (progress && i % 20 == 19)
        emit_progress(progress, std::min(1.0, static_cast<double>(i + 1) / expected) * progress->span + progress->base);
    });
    if (bulk) {
      log_stage("fetch.messages.bulk.ok", account_id, std::nullopt,
                fmt::format("bulk fetch returned {} messages in {} ms", *bulk, elapsed_ms(start)));
      done += chunk.ids.size();
      continue;
    }
    all_bulk = false;
    log_stage("fetch.messages.bulk.err", account_id, std::nullopt, fmt::format("bulk fetch error: {}", bulk.error()));
    // An open session means the command failed but the connection still works, so single fetches
    // make sense. On a closed one each of them would fail as well.
    if (!session.is_open()) {
      lost(bulk.error(), done, total);
      return fail(bulk.error());
    }
    log_stage("fetch.messages.bulk.fallback", account_id, std::nullopt,
              "bulk fetch failed, falling back to single-message fetches");
    // Records the bulk command already gave are kept; the others are asked for one by one.
    std::sort(delivered.begin(), delivered.end());
    for (std::uint32_t id : chunk.ids) {
      // Ids already delivered are counted too, so the index in the log is the place in the whole
      // set.
      ++done;
      if (std::binary_search(delivered.begin(), delivered.end(), id)) continue;
      log_stage("fetch.messages.single.start", account_id, std::nullopt,
                fmt::format("id={} index={}/{}", id, done, total));
      auto one = mode(session, fmt::format("{}", id), items, [&](FetchResponse& r) {
        if (auto m = build_message(account_id, r)) {
          ++records;
          on_record(std::move(*m));
        }
      });
      // An id that fails on an open session costs only its own message; the loop goes on with the
      // next.
      if (!one) {
        log_stage("fetch.messages.single.err", account_id, std::nullopt,
                  fmt::format("id={} error={}", id, one.error()));
        if (!session.is_open()) {
          // This id was already counted but not fetched, hence the minus one.
          lost(one.error(), done - 1, total);
          return fail(one.error());
        }
        continue;
      }
      log_stage("fetch.messages.single.done", account_id, std::nullopt,
                fmt::format("id={} parsed={} so far={}", id, *one, records));
      if (progress)
        emit_progress(progress, static_cast<double>(done) / expected * progress->span + progress->base);
    }
  }
  if (progress && all_bulk && responses > 0 && responses % 20 != 0) emit_progress(progress, progress->base + progress->span);
  if (progress) emit_progress(progress, progress->base + progress->span);
  log_stage("fetch.messages.done", account_id, std::nullopt,
            fmt::format("finished in {} ms with {} parsed messages", elapsed_ms(start), records));
  return records;
}

// Collects what fetch_messages_each hands out. Each mode other than fetch_by_uid is mapped to
// fetching by sequence, so a new mode needs its own case here. On an error the records gathered so
// far are dropped.
Result<std::vector<mail::InboxMessage>> fetch_messages(ImapSession& session, std::string_view account_id,
                                                       std::vector<std::uint32_t> ids, std::string_view items,
                                                       const std::optional<FetchProgress>& progress, FetchMode mode) {
  std::vector<mail::InboxMessage> records;
  records.reserve(ids.size());
  auto done = fetch_messages_each(session, account_id, std::move(ids), items, progress,
                                  mode == &fetch_by_uid ? &fetch_by_uid_each : &fetch_by_sequence_each,
                                  [&](mail::InboxMessage&& m) { records.push_back(std::move(m)); });
  if (!done) return fail(done.error());
  return records;
}

// Searches above last_seen_uid, fetches what it finds and only then moves the mark. Example: with
// the mark at 41 and no new mail, the search for 42:* answers 41, which the filter drops, and the
// mark stays.
Result<std::vector<mail::InboxMessage>> fetch_new(ImapSession& session, std::string_view account_id,
                                                  std::uint32_t& last_seen_uid, std::string_view items) {
  // Adding 1 to the largest value would wrap to 0 and ask for the whole mailbox.
  if (last_seen_uid == UINT32_MAX) return std::vector<mail::InboxMessage>{};
  auto found = guarded<std::vector<std::uint32_t>>("UID SEARCH", [&]() -> Result<std::vector<std::uint32_t>> {
    auto r = session.uid_search(fmt::format("UID {}:*", last_seen_uid + 1));
    if (!r) return failf("UID SEARCH failed: {}", r.error().debug());
    return std::move(*r);
  });
  if (!found) return fail(found.error());
  // "n:*" always includes the highest UID, even when it is not above n.
  std::vector<std::uint32_t> uids;
  for (auto u : *found)
    if (u > last_seen_uid) uids.push_back(u);
  // The last element is taken as the highest UID below, which holds only in sorted order.
  std::sort(uids.begin(), uids.end());
  if (uids.empty()) return std::vector<mail::InboxMessage>{};
  // Read now because uids is moved into the fetch on the next line.
  std::uint32_t highest = uids.back();
  auto records = fetch_messages(session, account_id, std::move(uids), items, std::nullopt, &fetch_by_uid);
  if (!records) return records;  // last_seen_uid stays: the next pass asks again
  // Also passes the ids whose records were skipped, so the next pass does not ask for them again.
  last_seen_uid = highest;
  return records;
}

// SEARCH SINCE knows only whole days, so the query is wider than asked and the exact instant is
// applied at the end. Example: 1772708400000 is 11:00 UTC on 5 March 2026; the query says
// 05-Mar-2026, and messages dated up to 11:00 are removed afterwards.
Result<std::vector<mail::InboxMessage>> fetch_since(ImapSession& session, std::string_view account_id,
                                                    std::string_view provider, std::uint64_t since_ms) {
  mail::CivilDate d = mail::civil_from_days(since_ms / 86'400'000);
  std::string date = fmt::format("{:02}-{}-{}", d.day, kMonths.substr((d.month - 1) * 3, 3), d.year);
  log_stage("watch.fetch_since.start", account_id, std::nullopt,
            fmt::format("query=SINCE {} since_ms={}", date, since_ms));
  auto start = steady_now_ms();
  auto found = guarded<std::vector<std::uint32_t>>("SEARCH", [&]() -> Result<std::vector<std::uint32_t>> {
    // Plain SEARCH answers with sequence numbers, which can shift once messages are expunged. They
    // are used at once on the same session and should not be stored.
    auto r = session.search(fmt::format("SINCE {}", date));
    if (!r) return failf("SEARCH failed: {}", r.error().debug());
    return std::move(*r);
  });
  if (!found) return fail(found.error());
  // The values sorted here are sequence numbers despite the function's name, so the fetch below
  // must go by sequence.
  auto seqs = mail::sort_uids(std::move(*found));
  log_stage("watch.fetch_since.mode", account_id, std::nullopt,
            fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
  auto records = fetch_messages(session, account_id, std::move(seqs), kFetchItems, std::nullopt, &fetch_by_sequence);
  if (!records) return records;
  log_stage("watch.fetch_since.done", account_id, std::nullopt, fmt::format("completed in {} ms", elapsed_ms(start)));
  // A message dated exactly since_ms is dropped. One whose date is missing or could not be read is
  // kept, as nothing shows that it is old.
  std::erase_if(*records, [&](const mail::InboxMessage& m) {
    return m.internal_date_ms && *m.internal_date_ms <= since_ms;
  });
  return records;
}

// The UID is logged and sent together with the UIDVALIDITY because it names a message only under
// that value. Sender and subject are text from outside and are quoted for the log, so a line break
// in either shows as \n.
void emit_mail_new(const AppHandle& app, const mail::InboxMessage& record, std::optional<std::uint32_t> uid_validity) {
  log_stage("mail.new", record.account_id, std::nullopt,
            fmt::format("seq={} uid={} uid_validity={} message_id={} from={} subject={}", record.seq,
                        record.uid ? fmt::format("{}", *record.uid) : std::string("-"),
                        uid_validity ? fmt::format("{}", *uid_validity) : std::string("-"),
                        record.message_id.value_or("-"), debug_quoted(record.from), debug_quoted(record.subject)));
  (void)emit_event(app, "mail:new", mail::to_json(mail::to_inbound_message(record, uid_validity)));
}

}  // namespace tovrand::imap
