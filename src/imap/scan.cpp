// The iCloud part of the subscription scan: bulk and list senders of recent INBOX mail.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

// Runs connect, SELECT, SEARCH and FETCH on one session, then groups the records by sender. The
// search returns sequence numbers, which have meaning within this session's selected mailbox, so
// the fetch must use the same connection.
Result<std::vector<mail::SenderSummary>> scan_subscription_senders(std::string_view email, std::string_view password,
                                                                   std::string_view provider, std::uint64_t days,
                                                                   const AppHandle& app, double progress_base,
                                                                   double progress_span) {
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  conn->socket.close();
  auto selected = guarded<std::uint32_t>("SELECT", [&]() -> Result<std::uint32_t> {
    auto st = conn->session.select(*quoted_mailbox("INBOX"));
    if (!st) return failf("SELECT failed: {}", st.error().debug());
    return st->exists;
  });
  if (!selected) return fail(selected.error());
  // A larger `days` is cut to kMaxLookbackDays before it becomes the SINCE date.
  std::string date = mail::imap_since_date(std::min(days, kMaxLookbackDays));
  auto found = guarded<std::vector<std::uint32_t>>("SEARCH", [&]() -> Result<std::vector<std::uint32_t>> {
    auto r = conn->session.search(fmt::format("SINCE {}", date));
    if (!r) return failf("SEARCH failed: {}", r.error().debug());
    return std::move(*r);
  });
  if (!found) return fail(found.error());
  // With nothing to fetch, progress jumps to the end of this scan's share: base 0.5 and span 0.25
  // report 0.75.
  if (found->empty()) {
    (void)emit_event(app, "scan:progress", Json{{"fraction", progress_base + progress_span}});
    return std::vector<mail::SenderSummary>{};
  }
  // These are sequence numbers despite the helper's name, which is why fetch_by_sequence is passed
  // below.
  auto seqs = mail::sort_uids(std::move(*found));
  log_stage("scan.fetch.mode", email, email, fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
  // The scan has no account id: the login address stands in for it in the fetch's log lines.
  auto records = fetch_messages(conn->session, email, std::move(seqs), kFetchItems,
                                FetchProgress{app, "scan:progress", progress_base, progress_span}, &fetch_by_sequence);
  if (!records) return fail(records.error());
  mail::SenderGroups groups(email, mail::ScanListIdForm::AsRecorded);
  for (const auto& m : *records) {
    // A message is dropped when it has no unsubscribe link and also scores below 50. Without a
    // link, 49 is dropped and 50 kept; with a link, even 10 is kept.
    if (m.unsubscribe_links.empty() && m.subscription_score < 50) continue;
    groups.add(mail::scan_message_from_record(m));
  }
  return groups.take_sorted();
}

}  // namespace tovrand::imap
