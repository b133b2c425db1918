#pragma once
// A real Dovecot IMAP server on loopback for tests: implicit TLS with a self-signed
// certificate, the user "test" / "pass" (plus "me@example.com" / "pass" and "odd" with a
// password that needs escaping), Maildir storage and the special-use mailboxes.
// Each instance picks its own free port and lives in its own temporary folder.
// Dovecot delays every login for seconds after a failed one (its auth penalty), so tests
// keep failed logins few and last.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovrand::test {

// Writes a self-signed certificate for 127.0.0.1 and localhost into `dir` (cert.pem, key.pem).
// The address is also a DNS name so that clients that only compare names (mbsync) accept it.
void write_loopback_certificate(const std::filesystem::path& dir);

// A free TCP port on 127.0.0.1 (bound and released at once).
std::uint16_t free_loopback_port();

struct DovecotOptions {
  // When set, replaces the capability list the server advertises (imap_capability):
  // used to play a server without IDLE, MOVE or UIDPLUS.
  std::optional<std::string> capability;
  // Whether Sent, Trash, Junk, Archive carry SPECIAL-USE attributes and exist from the start.
  bool special_use = true;
  // Mailboxes that exist from the start with no SPECIAL-USE attribute.
  std::vector<std::string> plain_mailboxes;
  // Keeps every session's client lines (Dovecot's rawlog) for wire_commands().
  bool record_wire = false;

  // iCloud's server as it answers: its capability list after login (no MOVE, no
  // SPECIAL-USE), its folder names and a LIST with no special-use attributes. Every iCloud
  // test and bench runs on it; the other profiles are for the roads iCloud never takes.
  static DovecotOptions icloud();
};

// iCloud's CAPABILITY answer after login, as its server sends it.
std::string icloud_capability();

// Dovecot's capability list with IDLE, MOVE and UIDPLUS left out.
std::string capability_without_idle_move_uidplus();

class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;

  // Points settings() at this server (host 127.0.0.1, its port, its certificate as CA).
  void use_in_settings() const;

  void stop();   // stops the server; mail stays
  void start();  // starts it again on the same port

  std::uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  std::filesystem::path config() const { return dir_ / "dovecot.conf"; }
  static constexpr const char* user = "test";
  static constexpr const char* password = "pass";

  // Stores a message (unread) in a mailbox through doveadm save.
  void save(const std::string& message, const std::string& mailbox = "INBOX") const;
  void create_mailbox(const std::string& name) const;
  // Writes messages straight into the mailbox's Maildir (fast, for hundreds of messages):
  // unread unless `seen`, with `internal_date` (Unix seconds) as their INTERNALDATE.
  // The mailbox must exist (INBOX always does).
  void deliver(const std::vector<std::string>& messages, const std::string& mailbox = "INBOX",
               std::int64_t internal_date = 0, bool seen = false, const std::string& user = "test") const;
  // Runs doveadm with the given arguments (after "-c <conf>") and returns its standard output.
  std::string doveadm(const std::string& args) const;
  // UIDs of a mailbox matching a doveadm search query (default: all).
  std::vector<std::uint32_t> uids(const std::string& mailbox, const std::string& query = "all") const;
  // The Message-ID header of every message of a mailbox (as written, brackets included).
  std::vector<std::string> message_ids(const std::string& mailbox) const;
  // The flags of one message by UID, as doveadm prints them.
  std::string flags(const std::string& mailbox, std::uint32_t uid) const;
  // The pids of the IMAP sessions whose command in progress is `command` ("IDLE"), as their
  // process titles show it. A session in IDLE has answered the client's IDLE.
  std::vector<int> sessions_in(const std::string& command) const;
  // What the server has written to its log so far.
  std::string log_text() const;
  // With record_wire: the command lines every session sent after its login (tags removed,
  // one entry per line, sessions in the order they ended or were last written), and the
  // number of sessions that logged in.
  std::vector<std::string> wire_commands() const;
  // Waits (up to 5 s) until no client session is open, so that their wire is all written.
  void wait_sessions_ended() const;
  std::size_t wire_sessions() const;

 private:
  void write_config(const DovecotOptions& options) const;
  void wait_ready() const;
  int master_pid() const;
  TempDir tmp_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

// A plain RFC 5322 message for tests.
struct TestMessage {
  std::string from = "Alice Example <alice@example.com>";
  std::string to = "test@example.com";
  std::string subject = "Hello";
  std::string message_id;  // without angle brackets; empty: none
  std::string date = "Thu, 05 Mar 2026 13:00:00 +0000";
  std::vector<std::string> extra_headers;
  std::string body = "Hello there.\r\n";
  std::string text() const;
};

}  // namespace tovrand::test
