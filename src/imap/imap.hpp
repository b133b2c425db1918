#pragma once
// The IMAP provider (iCloud mail): an IMAP client of our own over TLS, and the mailbox
// operations and the watcher built on it. Every operation that talks to the server
// blocks; callers run it on the blocking pool. Nothing here includes Asio's SSL headers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/runtime.hpp"
#include "util/result.hpp"

namespace tovrand::imap {

// ---------------------------------------------------------------------------
// Errors of the IMAP client.

struct ImapError {
  enum class Kind { Io, TlsHandshake, Tls, Bad, No, ConnectionLost, Parse, Validate, Append };
  Kind kind = Kind::Io;
  std::string detail;  // server text (No, Bad), error text (Io, Tls...), reason (Parse, Validate)

  // The kind's name, with the detail in parentheses for the kinds that carry one:
  // No("[AUTHENTICATIONFAILED] Authentication failed."), Io("…"), ConnectionLost.
  std::string debug() const;
  bool operator==(const ImapError&) const = default;
};

template <class T>
using ImapResult = std::expected<T, ImapError>;

inline std::unexpected<ImapError> imap_fail(ImapError::Kind kind, std::string detail = {}) {
  return std::unexpected<ImapError>(ImapError{kind, std::move(detail)});
}

// A text written in double quotes with backslash escapes for quotes, backslashes and
// control characters (the form the log and the error texts use).
std::string debug_quoted(std::string_view text);
// Some(5) / None.
std::string debug_optional(std::optional<std::uint64_t> v);
// Some("Junk") / None.
std::string debug_optional(const std::optional<std::string>& v);

// ---------------------------------------------------------------------------
// Records of the server's answers.

struct MailboxStatus {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool operator==(const MailboxStatus&) const = default;
};

// The atoms of a CAPABILITY answer, exactly as the server sent them.
using Capabilities = std::vector<std::string>;

struct EnvelopeAddress {
  std::optional<std::string> name, adl, mailbox, host;
  bool operator==(const EnvelopeAddress&) const = default;
};

struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<EnvelopeAddress> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
  bool operator==(const Envelope&) const = default;
};

// One body item of a FETCH answer. `item` is the item name in upper case without any
// partial origin: "BODY[HEADER]", "BODY[TEXT]", "BODY[]", "BODY[HEADER.FIELDS (TO CC)]",
// "RFC822", "RFC822.HEADER", "RFC822.TEXT". NIL data reads as empty.
struct BodySection {
  std::string item;
  std::string data;
  bool operator==(const BodySection&) const = default;
};

// One untagged FETCH response.
struct FetchResponse {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  std::optional<std::string> internal_date;
  std::optional<Envelope> envelope;
  std::vector<BodySection> sections;

  // The data of the first section with this item name (exact upper-case name), or null.
  const std::string* section(std::string_view item) const;
  bool operator==(const FetchResponse&) const = default;
};

// One LIST answer. `name` is decoded from modified UTF-7 to UTF-8 (the name "as found");
// commands encode it again exactly once.
struct ListEntry {
  std::vector<std::string> attributes;
  std::optional<char> delimiter;
  std::string name;
  bool operator==(const ListEntry&) const = default;
};

// How an IDLE wait ended: a server line, quiet until the time-out, or a stop request
// (the watcher is being stopped; the session is still in IDLE and usable for DONE).
enum class IdleWake { Data, Timeout, Stopped };

// Receives each FETCH response of a reply as it is read; it may take the data.
using FetchSink = std::function<void(FetchResponse&)>;

namespace detail {
struct SocketShared;
}

// ---------------------------------------------------------------------------
// The session: one logged-in IMAP connection, one command at a time, every read and
// write under a deadline. Mailbox arguments are passed already encoded (see
// quote_mailbox_name and quote_string) and are sent unchanged.

class ImapSession {
 public:
  ImapSession();
  ~ImapSession();
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;

  bool is_open() const;
  void close();

  // LOGIN with both values as quoted strings; a value with CR or LF is refused (Validate).
  ImapResult<void> login(std::string_view user, std::string_view password);
  ImapResult<MailboxStatus> select(std::string_view mailbox_arg);
  ImapResult<Capabilities> capability();
  ImapResult<void> noop();
  // The numbers of the untagged SEARCH answers, ascending, without duplicates.
  ImapResult<std::vector<std::uint32_t>> search(std::string_view criteria);
  ImapResult<std::vector<std::uint32_t>> uid_search(std::string_view criteria);
  ImapResult<std::vector<FetchResponse>> fetch(std::string_view id_set, std::string_view items);
  ImapResult<std::vector<FetchResponse>> uid_fetch(std::string_view id_set, std::string_view items);
  // The same commands with each FETCH response handed to `each` as soon as it is read
  // (nothing of the reply is collected); the number of FETCH responses. On an error the
  // responses before it have been handed out already.
  ImapResult<std::size_t> fetch_each(std::string_view id_set, std::string_view items, const FetchSink& each);
  ImapResult<std::size_t> uid_fetch_each(std::string_view id_set, std::string_view items, const FetchSink& each);
  ImapResult<void> uid_store(std::string_view id_set, std::string_view query);
  ImapResult<void> uid_copy(std::string_view id_set, std::string_view mailbox_arg);
  ImapResult<void> uid_move(std::string_view id_set, std::string_view mailbox_arg);
  ImapResult<void> expunge();
  ImapResult<void> uid_expunge(std::string_view id_set);
  ImapResult<void> create(std::string_view mailbox_arg);
  ImapResult<std::vector<ListEntry>> list(std::string_view reference_arg, std::string_view pattern_arg);
  // APPEND with a synchronising literal; `flags` is a parenthesised list or empty.
  ImapResult<void> append(std::string_view mailbox_arg, std::string_view flags, std::string_view message);
  ImapResult<void> logout();

  // Several commands written at once and answered in order: one round trip for all. Each
  // result is that command's outcome with the untagged data read up to its completion. A
  // server may answer pipelined commands in parallel, so untagged data that does not name
  // what it belongs to (a bare SEARCH) must not be pipelined with another such command. A
  // lost connection fails the command it happened in and every later one.
  struct PipelineAnswer {
    std::vector<std::uint32_t> search;
    std::vector<FetchResponse> fetched;
    std::vector<std::string> other;  // untagged lines of no kind above ("STATUS ...")
    std::string done_text;           // the tagged OK's text, its response code included
  };
  std::vector<ImapResult<PipelineAnswer>> pipeline(const std::vector<std::string>& lines);

  // What the server announced on its own since the last SELECT (or the last take): a new
  // EXISTS count, and a UIDVALIDITY other than the one SELECT answered.
  struct Announced {
    std::optional<std::uint32_t> exists;
    std::optional<std::uint32_t> uid_validity;
    bool operator==(const Announced&) const = default;
  };
  Announced take_announced();

  // IDLE (RFC 2177): start (waits for the continuation), wait, then DONE.
  ImapResult<void> idle_start();
  // Waits for one server line other than a "* OK Still here" keep-alive. Each read waits at
  // most the current read timeout (a read time-out ends the wait like a line); the whole
  // wait never lasts longer than `total`.
  ImapResult<IdleWake> idle_wait(std::chrono::milliseconds total);
  ImapResult<void> idle_done();

  struct Impl;
  explicit ImapSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The second handle on the connection's socket: only changes the read timeout.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(std::shared_ptr<detail::SocketShared> shared) : shared_(std::move(shared)) {}
  // Fails when the handle or the socket is closed.
  Status set_read_timeout(std::chrono::milliseconds timeout) const;
  // A callable that may run on any thread: ends a running IDLE wait of this session at
  // once with IdleWake::Stopped (and makes the next one end at once). Harmless after the
  // session is gone.
  std::function<void()> stop_trigger() const;
  void close() { shared_.reset(); }
  bool is_open() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<detail::SocketShared> shared_;
};

struct ImapConnection {
  ImapSession session;
  SocketHandle socket;
  void close() {
    socket.close();
    session.close();
  }
};

inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kReadTimeout{60'000};
inline constexpr std::chrono::milliseconds kWriteTimeout{60'000};
// Whole-command deadlines on top of the per-read timeout, so a server that drips a byte
// now and then cannot hold a caller for ever. The greeting is read with LOGIN. Other
// commands get minutes: a bulk FETCH of 500 large messages over a slow link is legitimate.
// An IDLE wait has its own rule and no command deadline.
inline constexpr std::chrono::milliseconds kLoginDeadline{60'000};
inline constexpr std::chrono::milliseconds kCommandDeadline{600'000};

// ---------------------------------------------------------------------------
// Session operations.

// Opens a TLS connection to settings().imap_host:imap_port and logs in.
Result<ImapConnection> connect(std::string_view email, std::string_view password);
Result<MailboxStatus> select_inbox(ImapSession& session);
// The name as a command argument: modified UTF-7 for non-ASCII, bare when it is an atom,
// else a quoted string. Control characters and an empty name are refused.
Result<std::string> quote_mailbox_name(std::string_view name);
bool supports_uidplus(const Capabilities& caps);
bool supports_move(const Capabilities& caps);
bool has_capability(const Capabilities& caps, std::string_view atom);
// The ids as an IMAP set, sorted, repeats dropped and runs written as ranges ("3,5:9").
std::string join_id_set(const std::vector<std::uint32_t>& ids);
// Servers refuse long command lines (Dovecot past 64 KiB); a set is kept well below that.
inline constexpr std::size_t kMaxIdSetBytes = 8000;
// One command's share of a set: its text and the ids it names.
struct IdSetChunk {
  std::string set;
  std::vector<std::uint32_t> ids;
};
// The ids as join_id_set writes them, cut between runs into sets of at most `max_bytes`
// (a single run is never cut; it is at most 21 bytes).
std::vector<IdSetChunk> split_id_set(const std::vector<std::uint32_t>& ids, std::size_t max_bytes = kMaxIdSetBytes);
Result<std::vector<FetchResponse>> fetch_by_sequence(ImapSession& session, std::string_view id_set,
                                                     std::string_view items);
Result<std::vector<FetchResponse>> fetch_by_uid(ImapSession& session, std::string_view id_set,
                                                std::string_view items);
// The streaming forms of the two, under the same guard labels and failure texts.
Result<std::size_t> fetch_by_sequence_each(ImapSession& session, std::string_view id_set, std::string_view items,
                                           const FetchSink& each);
Result<std::size_t> fetch_by_uid_each(ImapSession& session, std::string_view id_set, std::string_view items,
                                      const FetchSink& each);

// ---------------------------------------------------------------------------
// Fetching message records.

// Every fetch of message records asks for these items; PEEK leaves \Seen untouched.
inline constexpr std::string_view kFetchItems = "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])";

// fetch_by_sequence or fetch_by_uid.
using FetchMode = Result<std::vector<FetchResponse>> (*)(ImapSession&, std::string_view, std::string_view);
using FetchEachMode = Result<std::size_t> (*)(ImapSession&, std::string_view, std::string_view, const FetchSink&);

// Progress events {fraction} of a listing: base + span x the share done.
struct FetchProgress {
  AppHandle app;
  std::string event;
  double base = 0;
  double span = 0;
};

// One bulk command for all ids; when it fails, one command per id. Records that cannot be
// fetched or built are skipped (and logged). Fails only when the connection is lost on the
// way (the session closed): a partial list is never handed out as the whole.
Result<std::vector<mail::InboxMessage>> fetch_messages(ImapSession& session, std::string_view account_id,
                                               std::vector<std::uint32_t> ids, std::string_view items,
                                               const std::optional<FetchProgress>& progress, FetchMode mode);
// fetch_messages with each record handed to `on_record` as soon as its response is read,
// so only one response is held at a time. After a failed bulk command only the ids whose
// records were not handed out yet are fetched one by one. The number of records.
using RecordSink = std::function<void(mail::InboxMessage&&)>;
Result<std::size_t> fetch_messages_each(ImapSession& session, std::string_view account_id,
                                        std::vector<std::uint32_t> ids, std::string_view items,
                                        const std::optional<FetchProgress>& progress, FetchEachMode mode,
                                        const RecordSink& on_record);
// One record from one FETCH response; none when From is missing or decodes empty.
std::optional<mail::InboxMessage> build_message(std::string_view account_id, const FetchResponse& response);
// The messages whose UID is above last_seen_uid (which moves up to the largest found).
Result<std::vector<mail::InboxMessage>> fetch_new(ImapSession& session, std::string_view account_id,
                                                  std::uint32_t& last_seen_uid, std::string_view items);
// The messages received strictly after since_ms (at most the newest 500 by position).
Result<std::vector<mail::InboxMessage>> fetch_since(ImapSession& session, std::string_view account_id,
                                                    std::string_view provider, std::uint64_t since_ms);
// Logs the record and emits "mail:new" with it and the INBOX UIDVALIDITY.
void emit_mail_new(const AppHandle& app, const mail::InboxMessage& record, std::optional<std::uint32_t> uid_validity);

// An RFC 3501 date-time ("05-Mar-2026 13:00:00 +0200", space-padded day accepted) as
// Unix milliseconds; none when it does not read or lies before 1970.
std::optional<std::uint64_t> parse_internal_date(std::string_view text);
// Bytes as UTF-8 (invalid sequences replaced), white space trimmed at both ends.
std::string trimmed_text(std::string_view bytes);
// "Name <mailbox@host>", or the address alone. With the message's header section, 8-bit
// bytes in the parts are read as that header's are (its declared charset, else
// windows-1252); without it they are replaced, as `trimmed_text` does.
std::string format_envelope_address(const EnvelopeAddress& address, std::string_view header_section = {});
// The text with every Unicode White_Space character removed.
std::string strip_whitespace(std::string_view text);

// ---------------------------------------------------------------------------
// One-shot operations.

// EXISTS of INBOX when the address and app password open the mailbox.
Result<std::uint32_t> check_login(std::string_view email, std::string_view password);

// INBOX messages received on or after the UTC day `days` back (at most 90; at most the
// 500 newest), with "inbox:fetch:progress" events between base and base + span. `window`,
// when given, learns how many messages the search found and how many were kept.
Result<std::vector<mail::InboxMessage>> fetch_inbox(std::string_view email, std::string_view password,
                                                    std::string_view account_id, std::string_view provider,
                                                    std::uint64_t days, const AppHandle& app, double progress_base,
                                                    double progress_span, mail::InboxWindow* window = nullptr);

// The bulk and list senders of the last `days` days of INBOX, largest group first, with
// "scan:progress" events between base and base + span.
Result<std::vector<mail::SenderSummary>> scan_subscription_senders(std::string_view email, std::string_view password,
                                                                   std::string_view provider, std::uint64_t days,
                                                                   const AppHandle& app, double progress_base,
                                                                   double progress_span);

// ---------------------------------------------------------------------------
// The watcher.

// The iCloud watcher of one account (registered for the provider "icloud"): IDLE when the
// server offers it, else a NOOP every 2 s; reports "mail:new", "mail:poll",
// "mail:catchup" and "account:status". Runs until its task is aborted.
Task<void> run_watcher(AppHandle app, Account account, std::string app_password);
// True when CAPABILITY lists exactly "IDLE"; false when it does not or CAPABILITY fails.
bool supports_idle(ImapSession& session);

// ---------------------------------------------------------------------------
// Message actions.

struct ActionArgs {
  std::string email;     // login address
  std::string password;  // app password
  std::string provider;  // "icloud" on real calls; chooses the trash mailbox
  std::uint32_t seq = 0;  // only printed
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;  // the UIDVALIDITY the uid was read under
  std::optional<std::string> message_id;
  std::string action;  // "trash", "archive", "quarantine", "move_to_folder", "label", or other
  std::optional<std::string> folder;
  std::optional<std::string> label;
  bool mark_as_read = false;
};

// Carries out one planned action on one INBOX message, found again by UID or Message-ID
// and never by a guess, on a connection of its own.
Status apply_action(const ActionArgs& args);

// A logged-in connection kept between the actions of one account, with what has been
// learnt on it (each read once per connection).
// A note of a COPY a stopped run left, dropped because its destination no longer exists
// (nothing can have landed there; the messages stayed in INBOX). Kept until the mail layer
// takes them for the account's Diagnostics.
struct DroppedCopy {
  std::string action, dest;
  std::size_t messages = 0;
};
std::vector<DroppedCopy> take_dropped_copies(std::string_view email);

struct HeldConnection {
  std::string email, password;  // the credentials it was opened with
  ImapConnection conn;
  std::optional<Capabilities> caps;
  std::optional<MailboxStatus> inbox;            // while INBOX is selected
  std::optional<std::vector<ListEntry>> listed;  // the LIST answer, once asked
  // The copy road: each destination's UIDNEXT as this connection last learned it (a STATUS
  // answer, or past the last copy a COPYUID named).
  std::map<std::string, std::uint32_t> dest_uid_next;
  void reset();                                  // closes it (no LOGOUT) and forgets all
};

// The outcome of one action of a batch; NotRun: it names a message another action of the
// same batch changes, and must run in a later batch (which finds what that one left).
struct ActionOutcome {
  enum class Kind { Done, Failed, NotRun } kind = Kind::Done;
  std::string error;
  // Done, but the read flag that was asked for was refused (the text says how): the
  // message moved and is not marked as read.
  std::optional<std::string> seen_refused;
  // Failed because the message is no longer in INBOX (looked for and not found).
  bool gone = false;
};
// Whether two actions may go in one batch: one account, one action with one destination.
bool same_batch(const ActionArgs& a, const ActionArgs& b);
// Carries out actions that are all `same_batch` on `held` (opened when it is not): one
// UID SEARCH for the trusted UIDs, one command per change for all found messages; each
// outcome as `apply_action` would give it. A held connection found lost is opened again
// once; a change whose answer was lost is looked at again, never blindly repeated.
std::vector<ActionOutcome> apply_actions(HeldConnection& held, const std::vector<ActionArgs>& batch);

// How long a held action connection stays open after its last use (tests shorten it).
std::chrono::milliseconds held_idle_time();
void set_held_idle_time(std::chrono::milliseconds idle);
// apply_actions on the account's held connection in `state.held_connections`: made on
// first use, closed after the idle time or when the entry is dropped. Callers serialise
// the uses of one account (the account's action lock).
std::vector<ActionOutcome> apply_held_actions(AppState& state, const std::string& account_id,
                                              const std::vector<ActionArgs>& batch);

// One use of a held connection by a mailbox-wide operation (the unread sweep, trash by
// sender). The connection is opened when it is closed or was opened with other
// credentials; one found lost under a command is opened again once per use, with the
// mailbox of the last `select` selected again. INBOX stays selected on the held connection
// between uses, so that the actions that follow need not select it again; any other
// mailbox takes it off first (a SELECT that fails leaves nothing selected).
class HeldUse {
 public:
  HeldUse(HeldConnection& held, std::string email, std::string password);
  // A fresh login that fails is returned and not tried again.
  Status open();
  ImapSession& session() { return held_.conn.session; }
  HeldConnection& held() { return held_; }
  // The session closed itself under a command (socket error, time-out, end of stream).
  bool lost() { return !session().is_open(); }
  // SELECT (read-write: every use here changes flags or moves mail), or INBOX as the held
  // connection already has it selected.
  ImapResult<MailboxStatus> select(std::string_view mailbox);
  // After a command found the connection lost: true when it is open again with the same
  // mailbox selected under the same UIDVALIDITY, so that UIDs read before still name the
  // same messages. Otherwise false, and the connection stays closed so that nothing more
  // is sent on it.
  bool reopen();

 private:
  HeldConnection& held_;
  std::string email_, password_;
  bool reopened_ = false;
  std::optional<std::string> mailbox_;         // of the last select
  bool selected_ = false;                      // that select was answered,
  std::optional<std::uint32_t> uid_validity_;  // with this UIDVALIDITY
};

enum class UidResolution { UseSupplied, SearchByMessageId, CrossCheck, Refuse };
// Whether the supplied UID can be trusted under the mailbox's current UIDVALIDITY.
UidResolution plan_uid_resolution(std::optional<std::uint32_t> supplied_validity,
                                  std::optional<std::uint32_t> mailbox_validity, std::optional<std::uint32_t> uid,
                                  bool has_message_id);

// The Message-ID as a quoted search text "\"<id>\"", or why it cannot go into a SEARCH.
Result<std::string> validate_search_message_id(std::string_view message_id);

struct ResolvedMessage {
  std::uint32_t seq = 0;
  std::uint32_t uid = 0;
  bool operator==(const ResolvedMessage&) const = default;
};
// UID SEARCH by Message-ID in the selected mailbox: the one match, nullopt when there is
// none, an error when several match or the search failed ("UID SEARCH failed: {}").
Result<std::optional<ResolvedMessage>> search_by_message_id(ImapSession& session, std::string_view email,
                                                            std::uint32_t seq, std::string_view search_id);

// ---------------------------------------------------------------------------
// Folder sweeps, the Sent lookup and trash by sender.

// Marks every unseen message of INBOX, the junk and the trash mailbox as seen; the count.
// On a connection of its own, or on `held` (left open with INBOX selected again), or on the
// account's held connection in `state.held_connections` (callers hold the account's action
// lock, as for apply_held_actions).
Result<std::uint32_t> sweep_unread(std::string_view email, std::string_view password);
Result<std::uint32_t> sweep_unread(HeldConnection& held, std::string_view email, std::string_view password);
Result<std::uint32_t> sweep_unread_held(AppState& state, const std::string& account_id, std::string_view email,
                                        std::string_view password);
// Selects the mailbox (a plain name) and marks its unseen messages seen in chunks of 500.
Result<std::uint32_t> mark_unseen_as_seen(ImapSession& session, std::string_view mailbox);

enum class MailboxRole { Junk, Trash, Sent };
// The mailbox of a role in one LIST answer: by SPECIAL-USE attribute, else by fallback name.
std::optional<std::string> discover_role(const std::vector<ListEntry>& entries, MailboxRole role);

struct SentLookup {
  std::optional<std::vector<std::string>> recipients;  // none: no sent message has the id
  std::string sent_mailbox;                             // for the caller to remember
};
Result<SentLookup> find_sent_recipients(std::string_view email, std::string_view password,
                                        std::string_view message_id, const std::optional<std::string>& remembered);

// Moves every INBOX message from exactly this sender to the trash mailbox; the count. The
// same three forms as sweep_unread.
Result<std::uint32_t> trash_from_sender(std::string_view email, std::string_view password, std::string_view provider,
                                        std::string_view sender);
Result<std::uint32_t> trash_from_sender(HeldConnection& held, std::string_view email, std::string_view password,
                                        std::string_view provider, std::string_view sender);
Result<std::uint32_t> trash_from_sender_held(AppState& state, const std::string& account_id, std::string_view email,
                                             std::string_view password, std::string_view provider,
                                             std::string_view sender);

}  // namespace tovrand::imap

namespace tovrand {
// NOOP under the command guard with the caller's label.
Status imap_noop(std::string_view label, imap::ImapSession& session);
}  // namespace tovrand
