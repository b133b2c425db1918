// The Sent lookup: the To and Cc addresses of the sent message with a given Message-ID.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

// Selects the Sent mailbox, searches it for the id and reads To and Cc of the hit. The mailbox
// name is returned even when no message matches, so the caller learns which mailbox was used.
Result<SentLookup> lookup(ImapSession& session, const std::string& search_id,
                          const std::optional<std::string>& remembered) {
  std::optional<std::string> sent;
  if (remembered) {
    // A remembered name that no longer selects is forgotten and found again.
    if (auto arg = quote_mailbox_name(*remembered))
      if (session.select(*arg)) sent = *remembered;
  }
  // Reached with no remembered name, or with one that could not be quoted or selected. A failed
  // LIST ends in the same error as a listing without a Sent mailbox.
  if (!sent) {
    auto entries = session.list("\"\"", "*");
    std::optional<std::string> found = entries ? discover_role(*entries, MailboxRole::Sent) : std::nullopt;
    if (!found) return fail("Could not locate a Sent mailbox on this account");
    auto arg = quote_mailbox_name(*found);
    if (!arg) return fail(arg.error());
    if (auto st = session.select(*arg); !st) return failf("SELECT {}: {}", *found, st.error().debug());
    sent = std::move(found);
  }
  const std::string label = "UID SEARCH HEADER Message-ID";
  auto uids = guarded<std::vector<std::uint32_t>>(label, [&]() -> Result<std::vector<std::uint32_t>> {
    auto r = session.uid_search(fmt::format("HEADER Message-ID {}", search_id));
    if (!r) return failf("{} failed: {}", label, r.error().debug());
    return std::move(*r);
  });
  if (!uids) return fail(uids.error());
  // uid_search returns its numbers in ascending order without duplicates, so front() below is the
  // lowest UID.
  if (uids->empty()) return SentLookup{std::nullopt, *sent};
  // Several sent copies with one id are not an error: the oldest is read.
  auto fetched = fetch_by_uid(session, fmt::format("{}", uids->front()), "(BODY.PEEK[HEADER.FIELDS (TO CC)])");
  (void)session.logout();
  if (!fetched) return fail(fetched.error());
  // The message can vanish between search and fetch; that counts as not found, not as an error.
  if (fetched->empty() || fetched->front().sections.empty()) return SentLookup{std::nullopt, *sent};
  const std::string& header = fetched->front().sections.front().data;
  // To addresses go in before Cc ones, and the order survives the removal of duplicates.
  auto recipients = mail::parse_address_list(mail::header_value(header, "to"));
  for (auto& a : mail::parse_address_list(mail::header_value(header, "cc"))) recipients.push_back(std::move(a));
  return SentLookup{mail::dedupe_preserving_order(std::move(recipients)), *sent};
}

}  // namespace

Result<SentLookup> find_sent_recipients(std::string_view email, std::string_view password,
                                        std::string_view message_id, const std::optional<std::string>& remembered) {
  // The id is checked before connecting, so a bad one costs no login.
  auto search_id = validate_search_message_id(message_id);
  if (!search_id) return fail(search_id.error());
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  auto result = lookup(conn->session, *search_id, remembered);
  // lookup logs out itself after its fetch, which closes the session; the is_open test avoids a
  // second LOGOUT and covers the earlier returns.
  if (conn->session.is_open()) (void)conn->session.logout();  // every exit says goodbye
  return result;
}

}  // namespace tovrand::imap
