#pragma once
// The transport under ImapSession: address lookup, TCP connect, TLS and the deadlines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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
