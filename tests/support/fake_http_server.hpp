#pragma once
// An HTTP/1.1 server on 127.0.0.1 with a system-chosen port, for fakes of remote APIs, in
// plain text or over TLS with a certificate of the test CA (tests/support/test_ca.hpp).
// Each request goes to the route function; every request is recorded for assertions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovrand::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  // wait before answering (time-out tests)
  // Scripted bodies: when `chunks` is not empty they are sent one by one after the head,
  // `chunk_delay_ms` apart (stalls), in place of `body`. With `chunked` the body goes in
  // chunked transfer coding; with `announced_length` that Content-Length is sent whatever
  // the body holds, and the connection is closed after it.
  std::vector<std::string> chunks;
  int chunk_delay_ms = 0;
  bool chunked = false;
  std::optional<std::uint64_t> announced_length;

  static FakeResponse json(int status, std::string body) { return FakeResponse{status, std::move(body)}; }
};

class FakeHttpServer {
 public:
  using Route = std::function<FakeResponse(const FakeRequest&)>;
  // TLS mode: the certificate names localhost, 127.0.0.1 and these DNS names.
  struct Tls {
    std::vector<std::string> dns_names;
  };
  explicit FakeHttpServer(Route route);
  FakeHttpServer(Route route, Tls tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", "https://…" in TLS mode
  // The CA file a client must trust for a TLS server (the `extraCaFile` setting).
  static std::string ca_file();
  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  void set_route(Route route);

  struct Impl;
 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrand::test
