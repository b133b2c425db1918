#pragma once
// The one outbound HTTP client: libcurl behind plain records. Every request carries a
// connect and a total time-out; redirects are off unless a caller asks for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  long connect_timeout_ms = 15'000;
  long total_timeout_ms = 60'000;
  std::optional<std::uint64_t> max_response_bytes;  // larger answers fail
  bool follow_redirects = false;
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries "host:port:addr" (pinned addresses)
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  std::string effective_url;
  std::string primary_ip;
  // First header with this name, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // "404 Not Found", "299 <unknown status code>".
  std::string status_line() const;
};

// The reason phrase of a status code, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking; transport failures (DNS, connect, TLS, time-out, size cap) are errors,
  // any HTTP status is a response.
  Result<HttpResponse> send(const HttpRequest& req);
  // Runs `send` on the blocking pool.
  Task<Result<HttpResponse>> send_async(HttpRequest req);
  // Runs the requests with at most `in_flight` at once; answers in request order.
  std::vector<Result<HttpResponse>> send_many(const std::vector<HttpRequest>& reqs, std::size_t in_flight);
  Task<std::vector<Result<HttpResponse>>> send_many_async(std::vector<HttpRequest> reqs, std::size_t in_flight);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// An extra CA bundle trusted in addition to the system's (test servers); empty = none.
void set_http_extra_ca_file(std::string path);

}  // namespace tovrand
