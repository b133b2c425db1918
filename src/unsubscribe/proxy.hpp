#pragma once
// The validating proxy of one browser run: HTTP/1.1 on 127.0.0.1, Basic credentials made
// for the run, CONNECT tunnels and absolute-form http requests only to public addresses on
// ports 80 and 443. Every target is checked by name and address before a byte goes to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "unsubscribe/vetting.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::unsub {

inline constexpr std::string_view RESPONSE_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view RESPONSE_403 =
    "HTTP/1.1 403 Forbidden\r\nX-Tovrand-Proxy-Refusal: address\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view RESPONSE_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nX-Tovrand-Proxy-Refusal: auth\r\n"
    "Proxy-Authenticate: Basic realm=\"tovrand-unsubscribe\"\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view RESPONSE_502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view RESPONSE_200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view PROXY_REFUSAL_HEADER = "X-Tovrand-Proxy-Refusal";

using tcp = boost::asio::ip::tcp;
// Where a target may be reached, or why not.
using TargetVerifier = std::function<Task<Result<std::vector<tcp::endpoint>>>(std::string host, std::uint16_t port)>;
Task<Result<std::vector<tcp::endpoint>>> resolve_public_target(std::string host, std::uint16_t port);

std::string random_proxy_credential();
bool check_proxy_authorization(std::string_view head, std::string_view username, std::string_view password);
Result<std::string> parse_target_host(std::string_view text);
Result<std::pair<std::string, std::uint16_t>> parse_connect_target(std::string_view text);
bool ends_with_whitespace(std::string_view line);
bool has_whitespace_before_colon(std::string_view head);
bool is_connect_method(std::string_view method);
Result<std::pair<std::string, std::uint64_t>> rewrite_request_head(std::string_view head, std::string_view method,
                                                                   const WebUrl& url);

struct ProxyShared;

class UnsubscribeProxy {
 public:
  ~UnsubscribeProxy();
  UnsubscribeProxy(const UnsubscribeProxy&) = delete;
  std::uint16_t port() const { return port_; }
  const std::string& username() const;
  const std::string& password() const;
  std::vector<std::string> blocked_targets_snapshot() const;
  void stop();

  explicit UnsubscribeProxy(std::shared_ptr<ProxyShared> s, std::uint16_t port) : shared_(std::move(s)), port_(port) {}

 private:
  std::shared_ptr<ProxyShared> shared_;
  std::uint16_t port_;
  bool stopped_ = false;
};

Result<std::unique_ptr<UnsubscribeProxy>> start_unsubscribe_proxy(TargetVerifier verifier = resolve_public_target);
void record_blocked_target(ProxyShared& shared, const std::string& host);

// Tests only: the time limits (head 10 s, connection 60 s, relay reads 30 s, body reads 10 s).
// Connections of one proxy that may wait at once to show the run's credentials (the browser
// shows them within one round trip); a further one makes the oldest of them close.
inline constexpr std::size_t kUnauthenticatedConnections = 16;

struct ProxyTimeouts {
  std::chrono::milliseconds head{10'000}, connection{60'000}, relay_read{30'000}, body_read{10'000};
};
void set_proxy_timeouts_for_tests(ProxyTimeouts t);

}  // namespace tovrand::unsub
