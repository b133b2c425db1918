#pragma once
// The transport under ImapSession: address lookup, TCP connect, TLS and the deadlines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "imap/imap.hpp"

namespace tovrand::imap {

namespace detail {
// State shared by the session and its second socket handle.
struct SocketShared {
  std::atomic<std::int64_t> read_timeout_ms{kReadTimeout.count()};
  std::atomic<bool> open{true};
  // Set from any thread to end the session's IDLE wait; `wake` (set while the session
  // lives, under `mu`) interrupts a wait already in progress.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::function<void()> wake;

  void request_stop() {
    stop = true;
    std::lock_guard lk(mu);
    if (wake) wake();
  }
};

// The system's hashed root directory when it holds the same roots as the system bundle,
// to be read lazily in place of the bundle; nullopt where the bundle must be read.
// OpenSSL parses a bundle whole (20–35 ms, on every process's first connection), while
// the directory is read only for the issuers a chain names. The distribution writes
// both from one list; the environment's SSL_CERT_FILE and SSL_CERT_DIR (passed here
// with the defaults) keep their meaning when they name anything else.
std::optional<std::string> lazy_roots_dir(const char* env_file, const char* env_dir, const std::string& default_file,
                                          const std::string& default_dir);
}  // namespace detail

struct TransportOptions {
  std::string host;  // looked up, and the TLS server name
  int port = 993;
  std::string extra_ca_file;  // trusted besides the system roots (tests)
  std::chrono::milliseconds connect_timeout = kConnectTimeout;  // lookup and TCP connect together
  std::chrono::milliseconds read_timeout = kReadTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds login_deadline = kLoginDeadline;
  std::chrono::milliseconds command_deadline = kCommandDeadline;
};

// The whole-command deadlines that connect() gives its sessions (process-wide, so tests
// can lower them).
struct CommandDeadlines {
  std::chrono::milliseconds login = kLoginDeadline;
  std::chrono::milliseconds command = kCommandDeadline;
};
CommandDeadlines command_deadlines();
void set_command_deadlines(CommandDeadlines deadlines);

// Resolves, connects (each address in turn within the connect budget) and runs the TLS
// handshake with the host verified. Errors: "DNS resolve failed: {}", "No socket address
// resolved for IMAP host", "TCP connect failed: {}", "TLS error: {}", "TLS handshake failed: {}".
// The server greeting is left unread.
Result<ImapConnection> open_transport(const TransportOptions& options);

}  // namespace tovrand::imap
