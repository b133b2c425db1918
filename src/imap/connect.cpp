// Opening a logged-in session, selecting INBOX, the keep-alive NOOP and the guarded fetches.
#include "config/settings.hpp"
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"
#include "imap/session.hpp"

namespace tovrand::imap {

// Opens the transport, then logs in on it; the caller gets a connection only when both succeed.
// Either failure ends the attempt, with no retry here.
Result<ImapConnection> connect(std::string_view email, std::string_view password) {
  auto start = steady_now_ms();
  log_stage("connect.start", std::nullopt, email, "opening IMAP connection");
  const Settings& s = settings();
  TransportOptions options;
  options.host = s.imap_host;
  options.port = s.imap_port;
  options.extra_ca_file = s.extra_ca_file;
  // Login has a deadline of its own, apart from the one for later commands.
  options.login_deadline = command_deadlines().login;
  options.command_deadline = command_deadlines().command;
  auto conn = open_transport(options);
  if (!conn) return fail(conn.error());
  // The greeting is read as untagged data of the LOGIN reply.
  if (auto login = conn->session.login(email, password); !login) {
    // The caller gets no connection after a failed login, so it is closed here before the error is
    // returned.
    conn->close();
    return failf("Login failed: {}", login.error().debug());
  }
  // The time covers opening the transport and the login together.
  log_stage("connect.done", std::nullopt, email, fmt::format("connected in {} ms", elapsed_ms(start)));
  return conn;
}

// Runs SELECT under guarded and hands back the mailbox status. A protocol error leaves as text
// only, so a caller that must tell error kinds apart has to use the session directly.
Result<MailboxStatus> select_inbox(ImapSession& session) {
  auto start = steady_now_ms();
  auto r = guarded<MailboxStatus>("SELECT", [&]() -> Result<MailboxStatus> {
    auto inbox = quoted_mailbox("INBOX");
    // The result is used unchecked because the fixed name "INBOX" has no CR or LF, the one thing
    // quoted_mailbox refuses.
    auto st = session.select(*inbox);
    if (!st) return failf("SELECT failed: {}", st.error().debug());
    return *st;
  });
  if (!r) return r;
  // Reached only after a successful SELECT, so the status can be read; uid_next may still be
  // absent and is widened to 64 bits for the log.
  log_stage("select.done", std::nullopt, std::nullopt,
            fmt::format("INBOX selected in {} ms exists={} uid_next={}", elapsed_ms(start), r->exists,
                        debug_optional(r->uid_next ? std::optional<std::uint64_t>(*r->uid_next) : std::nullopt)));
  return r;
}

// The ids are message sequence numbers: "3:5" means the third to fifth message of the selected
// mailbox. They shift when earlier messages are expunged, so they must not be kept as lasting
// names.
Result<std::vector<FetchResponse>> fetch_by_sequence(ImapSession& session, std::string_view id_set,
                                                     std::string_view items) {
  return guarded<std::vector<FetchResponse>>("FETCH", [&]() -> Result<std::vector<FetchResponse>> {
    auto r = session.fetch(id_set, items);
    if (!r) return failf("FETCH failed: {}", r.error().debug());
    // r has another error type than the returned Result, so the responses are moved out explicitly
    // to spare a copy of the whole list.
    return std::move(*r);
  });
}

// Here the same "3:5" means UIDs 3 to 5. UIDs that no longer exist are skipped by the server
// without an error, so the list may be shorter than the set.
Result<std::vector<FetchResponse>> fetch_by_uid(ImapSession& session, std::string_view id_set,
                                                std::string_view items) {
  return guarded<std::vector<FetchResponse>>("UID FETCH", [&]() -> Result<std::vector<FetchResponse>> {
    auto r = session.uid_fetch(id_set, items);
    if (!r) return failf("UID FETCH failed: {}", r.error().debug());
    return std::move(*r);
  });
}

// Hands the sink to the session and returns a count in place of a list of responses; id_set holds
// sequence numbers.
Result<std::size_t> fetch_by_sequence_each(ImapSession& session, std::string_view id_set, std::string_view items,
                                           const FetchSink& each) {
  return guarded<std::size_t>("FETCH", [&]() -> Result<std::size_t> {
    auto r = session.fetch_each(id_set, items, each);
    if (!r) return failf("FETCH failed: {}", r.error().debug());
    return *r;
  });
}

// The UID form of the function above: id_set must hold UIDs, and mixing the two up would address
// other messages.
Result<std::size_t> fetch_by_uid_each(ImapSession& session, std::string_view id_set, std::string_view items,
                                      const FetchSink& each) {
  return guarded<std::size_t>("UID FETCH", [&]() -> Result<std::size_t> {
    auto r = session.uid_fetch_each(id_set, items, each);
    if (!r) return failf("UID FETCH failed: {}", r.error().debug());
    return *r;
  });
}

}  // namespace tovrand::imap

namespace tovrand {

// The label goes to guarded, so callers can tell their keep-alives apart, while the error text
// says NOOP whatever the label.
Status imap_noop(std::string_view label, imap::ImapSession& session) {
  return imap::guarded<void>(label, [&]() -> Status {
    auto r = session.noop();
    if (!r) return failf("NOOP failed: {}", r.error().debug());
    return {};
  });
}

}  // namespace tovrand
