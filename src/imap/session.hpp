#pragma once
// The transport under ImapSession: address lookup, TCP connect, TLS and the deadlines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "imap/imap.hpp"

namespace tovrand::imap {

namespace detail {
// State shared by the session and its second socket handle.
struct SocketShared {
  std::atomic<std::int64_t> read_timeout_ms{kReadTimeout.count()};
  std::atomic<bool> open{true};
};
}  // namespace detail

struct TransportOptions {
  std::string host;  // looked up, and the TLS server name
  int port = 993;
  std::string extra_ca_file;  // trusted besides the system roots (tests)
  std::chrono::milliseconds connect_timeout = kConnectTimeout;  // lookup and TCP connect together
  std::chrono::milliseconds read_timeout = kReadTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
};

// Resolves, connects (each address in turn within the connect budget) and runs the TLS
// handshake with the host verified. Errors: "DNS resolve failed: {}", "No socket address
// resolved for IMAP host", "TCP connect failed: {}", "TLS error: {}", "TLS handshake failed: {}".
// The server greeting is left unread.
Result<ImapConnection> open_transport(const TransportOptions& options);

}  // namespace tovrand::imap
