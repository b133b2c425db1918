#pragma once
// A loopback server that answers every connection with one hostile behaviour, for the
// limits of the clients: an endless body, a gzip bomb, a JSON object with 200,000 members,
// one byte per interval, a line that never ends. It counts what it sent, so a test checks
// that the client stopped reading (bounded memory) by bytes, not by time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrand::test {

enum class Hostility {
  EndlessBody,   // 200, chunked, body bytes until the client goes away
  HugeAnnounced, // 200 announcing a 1 TiB Content-Length, then body bytes until the client goes away
  GzipBomb,      // 200, Content-Encoding gzip: `bomb_decoded_bytes` of blanks in a small body
  ManyMembers,   // 200, one JSON object with `members` distinct members
  Drip,          // the whole answer (head included) one byte per `drip_interval`, without end
  HugeLine,      // one line that never ends (an HTTP status line, or a protocol greeting)
};

struct HostileOptions {
  Hostility kind = Hostility::EndlessBody;
  std::chrono::milliseconds drip_interval{100};
  std::size_t members = 200'000;
  std::uint64_t bomb_decoded_bytes = 256ull << 20;
  // Line protocols (IMAP): start at once instead of waiting for an HTTP request head.
  bool speaks_first = false;
  // TLS with a certificate of the test CA for localhost, 127.0.0.1 and these names.
  bool tls = false;
  std::vector<std::string> dns_names;
};

class HostileServer {
 public:
  explicit HostileServer(HostileOptions options);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", "https://…" with TLS
  std::uint64_t bytes_sent() const;   // every byte written, heads included
  std::size_t connections() const;
  // The size of the gzip bomb's body as sent (compressed).
  std::uint64_t bomb_body_bytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The JSON text of an object with `members` members "k0" … (what ManyMembers sends).
std::string many_members_json(std::size_t members);

}  // namespace tovrand::test
