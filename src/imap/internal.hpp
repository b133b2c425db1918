#pragma once
// Helpers shared by the operations of the IMAP provider: the stage log line, the command
// guard and the monotonic timing of log details.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "imap/imap.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::imap {

// "[tovrand:imap] stage={} account_id={} email={} {}" with "-" for an absent id or e-mail.
inline void log_stage(std::string_view stage, std::optional<std::string_view> account_id,
                      std::optional<std::string_view> email, std::string_view detail) {
  log_imap_stage(stage, account_id.value_or("-"), email.value_or("-"), detail);
}

// The command guard: a fault thrown inside the IMAP client becomes "{label} panicked: {}".
template <class T, class F>
Result<T> guarded(std::string_view label, F&& f) {
  try {
    return f();
  } catch (...) {
    return failf("{} panicked: {}", label, mail::imap_panic_message(std::current_exception()));
  }
}

// Look-back limit of the inbox fetch and the scan, in days.
inline constexpr std::uint64_t kMaxLookbackDays = 90;

// The trash mailbox of an action or a trash-by-sender run.
inline std::string trash_mailbox(std::string_view provider) {
  return provider == "icloud" ? "Deleted Messages" : "Trash";
}

// Mailbox-wide changes go in chunks of at most this many UIDs, ascending.
inline constexpr std::size_t kUidChunk = 500;
std::vector<std::vector<std::uint32_t>> uid_chunks(std::vector<std::uint32_t> uids);

// Without UIDPLUS a plain EXPUNGE removes every \Deleted message of the mailbox, also those
// another client only flagged. Runs it only when the \Deleted messages are all `ours` (sorted);
// otherwise leaves them flagged. Returns whether it expunged, or the EXPUNGE failure
// (the IMAP client error).
struct ExpungeOutcome {
  enum class Kind { Expunged, LeftFlagged, CheckFailed } kind = Kind::Expunged;
  std::vector<std::uint32_t> others;  // \Deleted messages that are not ours
  std::optional<ImapError> check_error;
};
ImapResult<ExpungeOutcome> expunge_if_only_ours(ImapSession& session, const std::vector<std::uint32_t>& ours);

// The copy road (a server without MOVE): COPY, then \Deleted with this keyword, then an
// expunge. The keyword goes on only once the COPY has landed, so a message still in INBOX
// with both (the program was stopped before its expunge) has its copy already and is
// finished by an expunge, never copied again. Only where the mailbox keeps keywords.
inline constexpr std::string_view kCopiedKeyword = "$TovrandCopied";
bool keeps_keywords(const MailboxStatus& status);
std::string deleted_after_copy(bool keyword);

// Which of `asked` (sorted) the selected mailbox still holds, and which of those the copy
// road already flagged after their copy landed (`copied`, asked for only when
// `with_copied`: then one UID FETCH of the flags answers both). Only asked-for UIDs count,
// whatever else the server answers. Lines in `also` (whose answers name what they are,
// such as STATUS) go in the same round trip; their untagged lines come back in `other`.
struct Presence {
  std::vector<std::uint32_t> present, copied;
  std::vector<std::string> other;
};
ImapResult<Presence> look_up(ImapSession& session, const std::vector<std::uint32_t>& asked, bool with_copied,
                             const std::vector<std::string>& also = {});

// A COPY of the copy road noted before it is sent (src/imap/copy_journal.cpp): INBOX's
// UIDVALIDITY, the destination's plain name, the UIDs, the destination's UIDNEXT before it
// and the action it carries out. An account may hold several notes: one that cannot be
// settled yet stays while later COPYs are noted beside it.
struct CopyJournal {
  std::uint32_t validity = 0;
  std::string dest;
  std::vector<std::uint32_t> uids;
  std::uint32_t dest_uid_next = 0;
  std::string action;
  bool operator==(const CopyJournal&) const = default;
};
std::vector<CopyJournal> pending_copies(std::string_view email);
// Notes a COPY before it is sent. A note that cannot be written is an error: the COPY must
// not go without it (a stop after it landed would leave the message in two places).
Status add_pending_copy(std::string_view email, const CopyJournal& entry);
// Removes the note once its COPY is finished (or known not to have been made); `now`
// replaces it instead when given. A failure is logged: a note left behind is settled at the
// next use, where it finds what it names finished.
void drop_pending_copy(std::string_view email, const CopyJournal& entry,
                       const std::optional<CopyJournal>& now = std::nullopt);
// UIDNEXT from the untagged "STATUS <mailbox> (UIDNEXT n)" among `other`.
std::optional<std::uint32_t> status_uid_next(const std::vector<std::string>& other);
// The destination's UIDNEXT read now (one STATUS); a destination that does not exist yet is
// made first (CREATE, then STATUS again). The error text names the STATUS.
Result<std::uint32_t> read_dest_uid_next(ImapSession& session, const std::string& encoded);

// What settling the notes of a stopped run found, on a session with INBOX selected:
// `landed` are the UIDs whose copy was found in their note's destination (flagged and
// expunged now, by destination); `unsettled` are the UIDs of notes that could not be
// checked (kept for a later use) with the reason. Every other noted message is left in
// INBOX, unflagged, for its action to carry out again.
struct SettledCopies {
  std::map<std::uint32_t, std::string> landed;
  std::map<std::uint32_t, std::string> unsettled;
};
// Fails only when INBOX could not be selected again after a destination was read (the
// session is then in no state for the batch); `inbox` is updated when INBOX is selected
// again.
Result<SettledCopies> settle_pending_copies(ImapSession& session, std::string_view email, MailboxStatus& inbox,
                                            bool uidplus);

// The destination and the UIDs of a COPY's answer ("[COPYUID validity source dest]").
struct CopyUid {
  std::uint32_t dest_validity = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // source UID, its copy's UID
};
std::optional<CopyUid> parse_copyuid(std::string_view tagged_text);

inline std::int64_t steady_now_ms() { return app_clock().steady_ms(); }
inline std::int64_t elapsed_ms(std::int64_t start) { return std::max<std::int64_t>(0, steady_now_ms() - start); }

}  // namespace tovrand::imap
