// The inbox fetch of an iCloud account and the login check.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {


// Opens an IMAP session for the account, selects INBOX, searches for messages since a date and
// fetches the hits into records stamped with the mailbox's UIDVALIDITY. Each step builds on the
// state left by the one before, so the first failure is returned at once. The login check goes
// through the same connect and a SELECT, then stops and answers with INBOX's message count.
Result<std::vector<mail::InboxMessage>> fetch_inbox(std::string_view email, std::string_view password,
                                                    std::string_view account_id, std::string_view provider,
                                                    std::uint64_t days, const AppHandle& app, double progress_base,
                                                    double progress_span, mail::InboxWindow* window) {
  auto start = steady_now_ms();
  log_stage("icloud.fetch.start", account_id, email, fmt::format("days={}", days));
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  conn->socket.close();  // the read timeout never changes here

  auto select_start = steady_now_ms();
  auto st = select_inbox(conn->session);
  if (!st) return fail(st.error());
  log_stage("icloud.fetch.select", account_id, email,
            fmt::format("INBOX exists={} uid_next={} in {} ms", st->exists,
                        debug_optional(st->uid_next ? std::optional<std::uint64_t>(*st->uid_next) : std::nullopt),
                        elapsed_ms(select_start)));

  // A longer look-back is cut to the limit: 365 days searches from the date for 90, while 30 stays
  // 30.
  std::string date = mail::imap_since_date(std::min(days, kMaxLookbackDays));
  log_stage("icloud.fetch.search.start", account_id, email, fmt::format("query=SINCE {}", date));
  auto search_start = steady_now_ms();
  auto found = guarded<std::vector<std::uint32_t>>("SEARCH", [&]() -> Result<std::vector<std::uint32_t>> {
    auto r = conn->session.search(fmt::format("SINCE {}", date));
    if (!r) return failf("SEARCH failed: {}", r.error().debug());
    return std::move(*r);
  });
  if (!found) return fail(found.error());
  log_stage("icloud.fetch.search.done", account_id, email,
            fmt::format("found {} sequences in {} ms", found->size(), elapsed_ms(search_start)));

  // Counted before the move below, which gives the vector away; the window reports this number
  // beside the size after sort_uids.
  const std::size_t found_count = found->size();
  auto seqs = mail::sort_uids(std::move(*found));
  // The window is optional. It is filled before the fetch, so the caller has the counts even when
  // fetching fails, and before seqs is moved from.
  if (window) *window = mail::InboxWindow{seqs.size(), found_count};
  log_stage("icloud.fetch.mode", account_id, email, fmt::format("provider={} fetch_spec={}", provider, kFetchItems));
  // A plain SEARCH answers with sequence numbers, not UIDs, so they must go with the by-sequence
  // fetcher; read as UIDs they would name other messages.
  auto records = fetch_messages(conn->session, account_id, std::move(seqs), kFetchItems,
                                FetchProgress{app, "inbox:fetch:progress", progress_base, progress_span},
                                &fetch_by_sequence);
  if (!records) return records;
  // A UID identifies a message only together with the UIDVALIDITY of its mailbox, so each record
  // carries the value from this SELECT.
  for (auto& m : *records) m.uid_validity = st->uid_validity;
  log_stage("icloud.fetch.done", account_id, email, fmt::format("completed in {} ms", elapsed_ms(start)));
  return records;
}

Result<std::uint32_t> check_login(std::string_view email, std::string_view password) {
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  conn->socket.close();
  // The result is held rather than returned here, so that the session is closed after a failed
  // SELECT too.
  auto exists = guarded<std::uint32_t>("SELECT", [&]() -> Result<std::uint32_t> {
    auto st = conn->session.select(*quoted_mailbox("INBOX"));
    if (!st) return failf("SELECT failed: {}", st.error().debug());
    return st->exists;
  });
  conn->close();
  return exists;
}

}  // namespace tovrand::imap
