/*
 * Runs a password-protected HTTP proxy on the loopback interface that connects only to targets its
 * verifier accepts, on ports 80 and 443. The accept loop gives each connection a permit and a
 * task; the task reads one request head, checks its form and credentials, and passes it to
 * handle_connect for a tunnel or handle_http for a single plain request. Both ask the verifier and
 * then dial the endpoints it returned, so the name is not looked up again. ProxyShared ties
 * together the loop, the connection tasks and the UnsubscribeProxy object, and collects the hosts
 * the verifier refused.
 */
#include "unsubscribe/proxy.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "mail/text.hpp"
#include "util/app_log.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tovrand::unsub {

using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using mail::detail::iequals;

namespace {

std::mutex g_timeouts_mu;
ProxyTimeouts g_timeouts;
// Returns a copy made under the lock. A connection reads each limit when it needs it, so a change
// made meanwhile affects only the limits read afterwards.
ProxyTimeouts timeouts() {
  std::lock_guard lk(g_timeouts_mu);
  return g_timeouts;
}

void plog(const std::string& s) { write_app_log("[tovrand:unsubscribe] stage=" + s); }

// The pieces are views into `s`, which must outlive them. N separators give N + 1 pieces, so a
// head ending in a blank line yields two empty pieces at the end, and callers have to tolerate
// those.
std::vector<std::string_view> split_crlf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find("\r\n", start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 2;
  }
}

// The last character of well-formed text before `end` (U+FFFD for a broken tail).
char32_t cp_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  // Steps back over continuation bytes, at most to the fourth byte from the end, and then requires
  // the sequence found there to reach exactly to `end`. For U+3000, the bytes E3 80 80, it moves
  // back two places and decodes three bytes.
  std::size_t i = end - 1;
  while (i > 0 && text::is_cont(static_cast<unsigned char>(s[i])) && end - i < 4) --i;
  std::size_t bad = 0;
  char32_t cp = 0xFFFD;
  if (text::utf8_sequence(s, i, bad, &cp) != end - i) return 0xFFFD;
  return cp;
}

bool has_white_space(std::string_view s) {
  // Broken bytes are replaced first, so that next_cp walks over well-formed text.
  std::string clean = text::utf8_lossy(s);
  for (std::size_t i = 0; i < clean.size();)
    if (text::is_white_space(text::next_cp(clean, i))) return true;
  return false;
}

}  // namespace

void set_proxy_timeouts_for_tests(ProxyTimeouts t) {
  std::lock_guard lk(g_timeouts_mu);
  g_timeouts = t;
}

std::string random_proxy_credential() {
  // The alphabet has no colon, which matters because Basic credentials are joined as
  // name:password.
  return random_string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 32);
}

// The first Proxy-Authorization line decides: if it is malformed or wrong, later ones are not
// tried. The header name matches in any case, but the scheme must be spelled "Basic " exactly. A
// head that is not valid UTF-8 is refused as a whole.
bool check_proxy_authorization(std::string_view head, std::string_view username, std::string_view password) {
  if (!text::valid_utf8(head)) return false;
  for (auto line : split_crlf(head)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals(text::trim(line.substr(0, colon)), "proxy-authorization")) continue;
    auto value = text::trim(line.substr(colon + 1));
    if (value.size() < 6 || !value.starts_with("Basic ")) return false;
    auto decoded = base64::try_decode(text::trim(value.substr(6)), base64::Alphabet::Standard, base64::Padding::Required);
    if (!decoded) return false;
    std::string expected = std::string(username) + ":" + std::string(password);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
    // first. It takes the same time wherever the first difference lies.
    if (decoded->size() != expected.size()) return false;
    return CRYPTO_memcmp(decoded->data(), expected.data(), expected.size()) == 0;
  }
  return false;
}

Result<std::string> parse_target_host(std::string_view text) {
  if (text.empty()) return fail("empty host");
  auto h = normalize_web_host(text);
  if (!h) return failf("invalid host: {}", h.error());
  std::string out = *h;
  // Drops one final dot, so "example.com." and "example.com" reach the verifier and the blocked
  // list as the same host. A lone "." is left as it is.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

Result<std::pair<std::string, std::uint16_t>> parse_connect_target(std::string_view t) {
  if (t.empty() || has_white_space(t) || t.find('/') != std::string_view::npos) return fail("malformed CONNECT target");
  std::string_view host, port;
  // In "[::1]:443" the bracket closes at index 4, the colon must be at 5 and the port starts at 6.
  // The brackets stay part of the host passed to parse_target_host.
  if (t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal in CONNECT target");
    if (close + 1 >= t.size() || t[close + 1] != ':') return fail("CONNECT target missing port");
    host = t.substr(0, close + 1);
    port = t.substr(close + 2);
  } else {
    // The last colon separates the port, so any earlier colon stays in the host and is left for
    // parse_target_host to judge.
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return fail("CONNECT target missing port");
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  std::uint32_t p = 0;
  if (port.empty()) return fail("CONNECT target has an invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("CONNECT target has an invalid port");
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps p from overflowing however long the text is: "65536" fails
    // at its last digit. Zero passes here; handle_connect limits the ports later.
    if (p > 65535) return fail("CONNECT target has an invalid port");
  }
  auto h = parse_target_host(host);
  if (!h) return std::unexpected(h.error());
  return std::pair{*h, static_cast<std::uint16_t>(p)};
}

bool ends_with_whitespace(std::string_view line) { return text::is_white_space(cp_before(line, line.size())); }

bool has_whitespace_before_colon(std::string_view head) {
  std::string clean = text::utf8_lossy(head);
  auto lines = split_crlf(clean);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (ends_with_whitespace(lines[i].substr(0, colon))) return true;
  }
  return false;
}

bool is_connect_method(std::string_view method) { return iequals(method, "connect"); }

// Builds the head sent upstream from an absolute-form request. The request line is reduced to the
// path, while Host, Connection and Content-Length are written anew from the URL and the parsed
// length. Other headers are copied unchanged and in order. The returned number is the body length
// that handle_http must forward.
Result<std::pair<std::string, std::uint64_t>> rewrite_request_head(std::string_view head, std::string_view method,
                                                                   const WebUrl& url) {
  std::string clean = text::utf8_lossy(head);
  auto lines = split_crlf(clean);
  std::string out;
  out.reserve(head.size());
  std::string path = url.path_query_fragment.empty() ? "/" : url.path_query_fragment;
  out += fmt::format("{} {} HTTP/1.1\r\n", method, path);
  std::optional<std::string> length;
  std::uint64_t length_value = 0;
  bool transfer_encoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty()) continue;
    // The split was made at CRLF pairs only, so a lone CR or LF is still inside its line. Copied
    // on, it could pass for a line end at the server and add a header.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
      return fail("embedded CR/LF in header line");
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("header line missing colon");
    if (colon > 0 && ends_with_whitespace(line.substr(0, colon))) return fail("whitespace between header name and colon");
    auto name = text::trim(line.substr(0, colon));
    auto value = text::trim(line.substr(colon + 1));
    // These concern the client's link to the proxy or are written again below. Copying
    // Proxy-Authorization would hand the run's credentials to the target.
    if (iequals(name, "host") || iequals(name, "connection") || iequals(name, "proxy-connection") ||
        iequals(name, "proxy-authorization"))
      continue;
    if (iequals(name, "content-length")) {
      std::string_view digits = value;
      if (digits.starts_with("+")) digits.remove_prefix(1);
      if (digits.empty()) return fail("invalid Content-Length");
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid Content-Length");
        // Asks whether v * 10 + digit would pass UINT64_MAX, without computing it. With v =
        // 1844674407370955161 a next digit of 5 still fits, giving the maximum, while 6 is
        // refused.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return fail("invalid Content-Length");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Repeated headers are compared as text: "5" twice is accepted, but "5" and "05" conflict.
      // One header is written in the end, with the parsed number, so "+5" goes out as 5.
      if (length && *length != value) return failf("conflicting Content-Length values ({} vs {})", *length, value);
      length = std::string(value);
      length_value = v;
      continue;
    }
    if (iequals(name, "transfer-encoding")) {
      transfer_encoding = true;
      continue;
    }
    out.append(line);
    out += "\r\n";
  }
  // handle_http forwards the body by counting bytes, which works only with a known length, so a
  // chunked body cannot be passed on.
  if (transfer_encoding) return fail("Transfer-Encoding is not supported");
  out += "Host: " + url.host_for_url();
  // The port is left out when it is 80, the default for http; a URL with port 443 gives "Host:
  // name:443".
  if (url.port && *url.port != 80) out += ":" + std::to_string(*url.port);
  // Without a Content-Length header the value is 0 and no body is forwarded. "Connection: close"
  // asks the server to end the stream after its answer, which is how handle_http learns that the
  // response is complete.
  out += fmt::format("\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length_value);
  return std::pair{std::move(out), length_value};
}

Task<Result<std::vector<tcp::endpoint>>> resolve_public_target(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  // A literal address is judged directly, without a lookup.
  auto literal = ip::make_address(host, ec);
  if (!ec) {
    if (is_blocked_unsubscribe_ip(literal)) co_return failf("address {} is not a public address", host);
    co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  }
  auto resolving = resolve_host_addresses(host, port);
  auto addrs = co_await std::move(resolving);
  if (!addrs) co_return failf("could not resolve {}: {}", host, addrs.error());
  if (addrs->empty()) co_return failf("{} did not resolve to any address", host);
  std::vector<tcp::endpoint> out;
  for (const auto& a : *addrs) {
    // One non-public address rejects the whole host, even if the others are public. Skipping just
    // that address would let a name with mixed answers through.
    if (is_blocked_unsubscribe_ip(a)) co_return failf("{} resolves to non-public address {}", host, a.to_string());
    out.emplace_back(a, port);
  }
  co_return out;
}

// ---- The running proxy ------------------------------------------------------------------

struct PendingConnection;

// Shared by the accept loop, the connection tasks and UnsubscribeProxy. The credentials and the
// verifier are set before the loop starts and only read afterwards, so they need no lock; the
// lists that change each have their own mutex. The 64 permits cap the connections served at once.
struct ProxyShared {
  std::string username, password;
  TargetVerifier verifier;
  std::shared_ptr<AsyncSemaphore> permits = std::make_shared<AsyncSemaphore>(64);
  // Connections that have not shown the run's credentials yet, oldest first. Past
  // kUnauthenticatedConnections the oldest is dropped for the newcomer, so idle local
  // connections can neither hold every permit of the run nor keep the browser out.
  std::mutex pending_mu;
  std::deque<std::shared_ptr<PendingConnection>> pending;
  std::atomic<std::uint32_t> auth_failures{0};
  mutable std::mutex blocked_mu;
  std::vector<std::string> blocked;
  std::mutex tasks_mu;
  std::vector<TaskHandle> tasks;
  TaskHandle accept_task;
  std::shared_ptr<tcp::acceptor> acceptor;
};

// A connection while it has not authenticated. The descriptor is shut (never closed) by
// the accept loop only while `waiting` holds under the lock; the connection clears it under
// the same lock before it closes its socket, so a reused descriptor is never touched.
struct PendingConnection {
  std::mutex mu;
  bool waiting = true;
  int fd = -1;
  void settle() {
    std::lock_guard lk(mu);
    waiting = false;
  }
  // True when it was still waiting and has now been cut.
  bool cut() {
    std::lock_guard lk(mu);
    if (!waiting) return false;
    waiting = false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
};

// Keeps each host once and stops at 32 entries, so a page that tries many hosts cannot make the
// list grow without end. The first ones seen are kept.
void record_blocked_target(ProxyShared& s, const std::string& host) {
  std::lock_guard lk(s.blocked_mu);
  if (std::find(s.blocked.begin(), s.blocked.end(), host) != s.blocked.end()) return;
  if (s.blocked.size() >= 32) return;
  s.blocked.push_back(host);
}

namespace {

using Socket = tcp::socket;

// One read of at most `n` bytes within `limit`, telling a time limit apart from an error.
struct TimedRead {
  std::optional<std::size_t> n;  // bytes read (0 at end of stream); none on an error or the limit
  bool timed_out = false;
};
Task<TimedRead> read_some_timed(Socket& s, char* buf, std::size_t n, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto reading = s.async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator cancels the loser and waits for it to finish, so no read still uses `buf`
  // after the return. as_tuple delivers errors as values, so a failed read also wins the race
  // instead of throwing.
  auto both = std::move(reading) || std::move(waiting);
  auto r = co_await std::move(both);
  // Index 1 means that the timer finished first.
  if (r.index() == 1) co_return TimedRead{std::nullopt, true};
  auto [ec, got] = std::get<0>(r);
  if (ec == asio::error::eof) co_return TimedRead{std::size_t{0}, false};
  if (ec) co_return TimedRead{};
  co_return TimedRead{got, false};
}

// The same read where a time limit and an error end alike: bytes read (0 at end of stream),
// or nullopt.
Task<std::optional<std::size_t>> read_some_within(Socket& s, char* buf, std::size_t n, std::chrono::milliseconds limit) {
  auto reading = read_some_timed(s, buf, n, limit);
  auto r = co_await std::move(reading);
  co_return r.n;
}

// Returns false on any error. It has no time limit of its own; the deadline in
// serve_proxy_connection bounds it.
Task<bool> write_all(Socket& s, std::string_view bytes) {
  auto writing = asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

// Sends a final answer and ends the connection, even if the write failed, so a client that wants
// to try again has to connect anew.
Task<void> reply(Socket& s, std::string_view bytes) {
  auto w = write_all(s, bytes);
  co_await std::move(w);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

enum class HeadEnd { Complete, Closed, TooLarge, LfOnly };
// `end` starts as Closed, so read_head can return the untouched value on an error or an early end
// of stream. `leftover` holds the bytes that arrived behind the blank line.
struct HeadRead {
  HeadEnd end = HeadEnd::Closed;
  std::string head, leftover;
};

Task<HeadRead> read_head(Socket& s) {
  HeadRead r;
  std::string buf;
  buf.reserve(1024);
  char chunk[4096];
  for (;;) {
    auto reading = s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec || n == 0) co_return r;
    buf.append(chunk, n);
    auto end = buf.find("\r\n\r\n");
    // Tested before the other two endings, so "\n\n" in a body that came along with a complete
    // head does no harm. The bytes after the head are already off the socket and must be passed on
    // by the handler.
    if (end != std::string::npos) {
      r.end = HeadEnd::Complete;
      r.head = buf.substr(0, end + 4);
      r.leftover = buf.substr(end + 4);
      co_return r;
    }
    if (buf.find("\n\n") != std::string::npos) {
      r.end = HeadEnd::LfOnly;
      co_return r;
    }
    // Checked after each read without a full head: 16,383 bytes may still go on, 16,384 may not.
    // Since a read brings up to 4,096 bytes, a complete head can be somewhat longer than the
    // limit.
    if (buf.size() > 16'383) {
      r.end = HeadEnd::TooLarge;
      co_return r;
    }
  }
}

Task<std::optional<Socket>> connect_upstream(const std::vector<tcp::endpoint>& addrs) {
  auto ex = co_await asio::this_coro::executor;
  // Tries the endpoints in order and returns the first that connects. An endpoint that dial_target
  // refuses is skipped, and an empty list ends in nullopt like a list of failures.
  for (const auto& ep : addrs) {
    auto target = dial_target(ep.address(), ep.port());
    if (!target) continue;
    Socket sock(ex);
    auto connecting = sock.async_connect(tcp::endpoint(target->address, target->port),
                                         asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(connecting);
    if (!ec) co_return std::optional<Socket>(std::move(sock));
  }
  co_return std::nullopt;
}

void close_both(Socket& a, Socket& b) {
  boost::system::error_code ec;
  a.close(ec);
  b.close(ec);
}

// Ends both sockets' traffic without closing them: the other direction of a tunnel may still
// wait on a read, and closing a socket under a waiting operation leaves that operation's
// cancellation pointing at freed reactor state until its completion runs (a stop arriving
// in that window crashed). A shut socket completes the waiting read with an end of stream.
void shut_both(Socket& a, Socket& b) {
  boost::system::error_code ec;
  a.shutdown(tcp::socket::shutdown_both, ec);
  b.shutdown(tcp::socket::shutdown_both, ec);
}

// When the tunnel's current round began: a round ends whenever either direction moves
// data, and both directions' read limits count from the start of the round.
struct TunnelRounds {
  // Atomic because both directions of the tunnel read and restart it. It holds steady-clock time,
  // so a change of the system clock does not affect the limits.
  std::atomic<std::int64_t> started_ns;
  TunnelRounds() { restart(); }
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void restart() { started_ns.store(now_ns()); }
};

// One direction of a tunnel: an end of stream shuts the other side's write half; an error,
// or a round that reaches its limit with no data either way, ends the whole tunnel. A
// steady download thus keeps the browser's silent direction open.
Task<void> relay_one_way(Socket& from, Socket& to, std::chrono::milliseconds limit,
                         std::shared_ptr<TunnelRounds> rounds) {
  std::vector<char> buf(8192);
  const std::int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  for (;;) {
    // What remains of the shared round, not a fresh limit: if the other direction moved data 10 s
    // ago and the limit is 60 s, this read gets 50 s.
    std::int64_t left_ns = rounds->started_ns.load() + limit_ns - TunnelRounds::now_ns();
    if (left_ns <= 0) {
      shut_both(from, to);
      co_return;
    }
    // Rounded up, because a shorter wait would wake before the round is over: 1.5 ms left becomes
    // 2 ms, and a remainder below 1 ms does not become a wait of zero.
    auto reading = read_some_timed(from, buf.data(), buf.size(),
                                   std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(left_ns)));
    auto got = co_await std::move(reading);
    // This read's limit came, but the other direction may have begun a new round meanwhile.
    if (got.timed_out && rounds->started_ns.load() + limit_ns > TunnelRounds::now_ns()) continue;
    if (!got.n) {
      shut_both(from, to);
      co_return;
    }
    auto n = got.n;
    if (*n == 0) {
      boost::system::error_code ec;
      // Only the sending half is shut, so an answer still on its way in the other direction can
      // finish.
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    // Restarted before the write, so the data counts as activity at once and also extends the
    // other direction's wait.
    rounds->restart();
    auto writing = write_all(to, std::string_view(buf.data(), *n));
    if (!co_await std::move(writing)) {
      shut_both(from, to);
      co_return;
    }
  }
}

Task<void> handle_connect(Socket& client, std::shared_ptr<ProxyShared> sh, std::string target, std::string leftover) {
  auto parsed = parse_connect_target(target);
  if (!parsed) {
    plog(fmt::format("proxy_malformed reason=connect_target err={}", parsed.error()));
    co_return co_await reply(client, RESPONSE_400);
  }
  auto [host, port] = *parsed;
  // Checked before the verifier, so a refused port causes no lookup. It is not recorded as a
  // blocked target either; only a refusal by the verifier is.
  if (port != 80 && port != 443) {
    plog(fmt::format("proxy_connect_denied host={} port={} verdict=port", host, port));
    co_return co_await reply(client, RESPONSE_403);
  }
  auto verifying = sh->verifier(host, port);
  auto addrs = co_await std::move(verifying);
  if (!addrs) {
    plog(fmt::format("proxy_connect_denied host={} port={} verdict=address", host, port));
    record_blocked_target(*sh, host);
    co_return co_await reply(client, RESPONSE_403);
  }
  auto connecting = connect_upstream(*addrs);
  auto upstream = co_await std::move(connecting);
  if (!upstream) {
    plog(fmt::format("proxy_connect_upstream_error host={} port={}", host, port));
    co_return co_await reply(client, RESPONSE_502);
  }
  plog(fmt::format("proxy_connect_allowed host={} port={}", host, port));
  // The client starts its tunnel traffic on this answer, so it has to be sent before any byte from
  // upstream.
  auto ok = write_all(client, RESPONSE_200);
  if (!co_await std::move(ok)) co_return;
  // Bytes the client sent right behind its head are the start of the tunnel stream, so they must
  // reach upstream before the relay reads more.
  if (!leftover.empty()) {
    auto first = write_all(*upstream, leftover);
    if (!co_await std::move(first)) co_return;
  }
  auto limit = timeouts().relay_read;
  auto rounds = std::make_shared<TunnelRounds>();
  auto up = relay_one_way(client, *upstream, limit, rounds);
  auto down = relay_one_way(*upstream, client, limit, rounds);
  // && waits for both directions, and only then are the sockets closed. Both relays hold
  // references to them, and `*upstream` lives in this coroutine's frame.
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
  close_both(client, *upstream);
}

Task<void> handle_http(Socket& client, std::shared_ptr<ProxyShared> sh, std::string head, std::string method,
                       std::string target, std::string leftover) {
  auto url = parse_web_url(target);
  if (!url || !target.contains("://")) {
    plog("proxy_malformed reason=origin_form_or_unparseable_target");
    co_return co_await reply(client, RESPONSE_400);
  }
  // An https target has to come through CONNECT, since this path sends the request upstream
  // unencrypted.
  if (url->scheme != "http") {
    plog(fmt::format("proxy_http_denied scheme={} verdict=scheme", url->scheme));
    co_return co_await reply(client, RESPONSE_403);
  }
  std::string host = url->host;
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  std::uint16_t port = url->effective_port();
  if (port != 80 && port != 443) {
    plog(fmt::format("proxy_http_denied host={} port={} verdict=port", host, port));
    co_return co_await reply(client, RESPONSE_403);
  }
  // Done before the verifier and the connection, so a malformed head costs neither a lookup nor a
  // connection.
  auto rewritten = rewrite_request_head(head, method, *url);
  if (!rewritten) {
    plog(fmt::format("proxy_malformed reason=absolute_form_head err={}", rewritten.error()));
    co_return co_await reply(client, RESPONSE_400);
  }
  auto verifying = sh->verifier(host, port);
  auto addrs = co_await std::move(verifying);
  if (!addrs) {
    plog(fmt::format("proxy_http_denied host={} port={} verdict=address", host, port));
    record_blocked_target(*sh, host);
    co_return co_await reply(client, RESPONSE_403);
  }
  auto connecting = connect_upstream(*addrs);
  auto upstream = co_await std::move(connecting);
  if (!upstream) {
    plog(fmt::format("proxy_http_upstream_error host={} port={}", host, port));
    co_return co_await reply(client, RESPONSE_502);
  }
  plog(fmt::format("proxy_http_allowed host={} port={}", host, port));
  auto head_out = write_all(*upstream, rewritten->first);
  if (!co_await std::move(head_out)) co_return close_both(client, *upstream);
  std::uint64_t due = rewritten->second;
  // Sends no more than the declared body: with 10 bytes due and 14 left over, 10 go out and 4 are
  // dropped; with 4 left over, 6 remain for the loop below. The minimum is taken in 64 bits before
  // the cast, so a huge length is not cut short.
  auto first = std::string_view(leftover).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(due, leftover.size())));
  if (!first.empty()) {
    auto w = write_all(*upstream, first);
    if (!co_await std::move(w)) co_return close_both(client, *upstream);
    due -= first.size();
  }
  std::vector<char> buf(8192);
  auto t = timeouts();
  while (due > 0) {
    auto reading = read_some_within(client, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(due, buf.size())),
                                    t.body_read);
    auto n = co_await std::move(reading);
    // A client that stops early or stays silent past body_read ends the upload, but whatever the
    // server answers is still relayed.
    if (!n || *n == 0) break;
    auto w = write_all(*upstream, std::string_view(buf.data(), *n));
    if (!co_await std::move(w)) co_return close_both(client, *upstream);
    due -= *n;
  }
  // The response is passed through unparsed until the server ends the stream, an error occurs or
  // relay_read passes without data.
  for (;;) {
    auto reading = read_some_within(*upstream, buf.data(), buf.size(), t.relay_read);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) break;
    auto w = write_all(client, std::string_view(buf.data(), *n));
    if (!co_await std::move(w)) break;
  }
  close_both(client, *upstream);
}

// Reads one head and lets it through in a fixed order: complete head, readable request line,
// header form, credentials, then the handler. A malformed request therefore gets 400 before its
// credentials are looked at and does not count as a failed login.
Task<void> handle_proxy_connection(Socket& client, std::shared_ptr<ProxyShared> sh, PendingConnection& pending) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer head_timer(ex, timeouts().head);
  auto reading = read_head(client);
  auto waiting = head_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = std::move(reading) || std::move(waiting);
  auto got = co_await std::move(raced);
  if (got.index() == 1) {
    plog("proxy_malformed reason=head_read_timeout");
    co_return co_await reply(client, RESPONSE_400);
  }
  HeadRead h = std::get<0>(std::move(got));
  switch (h.end) {
    // The client has gone or the accept loop has cut the connection, so there is nobody to answer.
    case HeadEnd::Closed: co_return;
    case HeadEnd::LfOnly:
      plog("proxy_malformed reason=lf_only_line_endings");
      co_return co_await reply(client, RESPONSE_400);
    case HeadEnd::TooLarge:
      plog("proxy_malformed reason=head_too_large");
      co_return co_await reply(client, RESPONSE_400);
    case HeadEnd::Complete: break;
  }
  // A complete head contains "\r\n", so the search always finds an end.
  std::string_view request_line = std::string_view(h.head).substr(0, h.head.find("\r\n"));
  if (!text::valid_utf8(request_line)) {
    plog("proxy_malformed reason=non_utf8_request_line");
    co_return co_await reply(client, RESPONSE_400);
  }
  std::vector<std::string_view> pieces;
  // Splits at every single space, so two spaces in a row give an empty piece. Three pieces are the
  // minimum; the ones after the target are not examined.
  for (std::size_t start = 0;;) {
    auto sp = request_line.find(' ', start);
    pieces.push_back(request_line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (pieces.size() < 3) {
    plog("proxy_malformed reason=bad_request_line");
    co_return co_await reply(client, RESPONSE_400);
  }
  if (has_whitespace_before_colon(h.head)) {
    plog("proxy_malformed reason=header_whitespace_before_colon");
    co_return co_await reply(client, RESPONSE_400);
  }
  if (!check_proxy_authorization(h.head, sh->username, sh->password)) {
    // The count runs over all connections of this proxy, and logging starts with the third
    // failure. One or two refusals are ordinary, as a client may connect without credentials first
    // and send them after a 407.
    auto count = ++sh->auth_failures;
    if (count >= 3) plog(fmt::format("proxy_auth_denied_repeated count={}", count));
    co_return co_await reply(client, RESPONSE_407);
  }
  // The credentials were right, so from here on the accept loop no longer drops this connection to
  // make room for a newcomer.
  pending.settle();
  // Copied into strings because `pieces` holds views into h.head, which is moved away below.
  std::string method(pieces[0]), target(pieces[1]);
  if (is_connect_method(method)) {
    auto t = handle_connect(client, sh, std::move(target), std::move(h.leftover));
    co_return co_await std::move(t);
  }
  auto t = handle_http(client, sh, std::move(h.head), std::move(method), std::move(target), std::move(h.leftover));
  co_await std::move(t);
}

Task<void> serve_proxy_connection(std::shared_ptr<Socket> client, std::shared_ptr<ProxyShared> sh,
                                  std::shared_ptr<PendingConnection> pending) {
  // Takes over the permit the accept loop acquired and gives it back when this frame ends, also
  // when the task is aborted.
  SemaphorePermit permit(sh->permits);
  auto ex = co_await asio::this_coro::executor;
  // Bounds the whole life of the connection, including an active tunnel, whereas the relay limits
  // only measure silence. It also covers steps without a limit of their own, such as connecting
  // and writing.
  asio::steady_timer deadline(ex, timeouts().connection);
  auto handling = handle_proxy_connection(*client, sh, *pending);
  auto waiting = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = std::move(handling) || std::move(waiting);
  auto r = co_await std::move(raced);
  if (r.index() == 1) plog("proxy_connection_timeout");
  pending->settle();
  boost::system::error_code ec;
  client->close(ec);
}

// The loop alone touches the acceptor and closes it when it ends: a close from another thread
// raced the loop's own accept and the cancellation sent to it.
Task<void> run_proxy_accept_loop(std::shared_ptr<ProxyShared> sh) {
  auto acceptor = sh->acceptor;
  // Closes the acceptor however the loop ends, by a return or by cancellation. It is declared
  // after the `acceptor` pointer and so destroyed before it.
  struct Closer {
    tcp::acceptor& a;
    ~Closer() {
      boost::system::error_code ec;
      a.close(ec);
    }
  } closer{*acceptor};
  for (;;) {
    auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accepting);
    // Cancellation or a closed acceptor ends the loop; any other accept error is logged and the
    // next connection is awaited.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      plog(fmt::format("proxy_accept_error err={}", ec.message()));
      continue;
    }
    // The permit is taken before a task exists, so the cap holds even in a burst. Past it the
    // socket is closed without an answer.
    if (!sh->permits->try_acquire()) {
      plog("proxy_connection_refused reason=concurrency_cap");
      boost::system::error_code ignore;
      sock.close(ignore);
      continue;
    }
    auto pending = std::make_shared<PendingConnection>();
    // Must be read before `sock` is moved into the shared pointer; the descriptor number itself
    // stays the same through the move.
    pending->fd = sock.native_handle();
    std::shared_ptr<PendingConnection> oldest;
    {
      std::lock_guard lk(sh->pending_mu);
      // Settled entries are removed only here, at the next accept, so the size tested below counts
      // just the connections still waiting. The locks are taken in the order pending_mu, then the
      // entry's own mu.
      std::erase_if(sh->pending, [](const std::shared_ptr<PendingConnection>& p) {
        std::lock_guard plk(p->mu);
        return !p->waiting;
      });
      if (sh->pending.size() >= kUnauthenticatedConnections) {
        oldest = std::move(sh->pending.front());
        sh->pending.pop_front();
      }
      sh->pending.push_back(pending);
    }
    // Done after pending_mu is released. If the oldest connection authenticated in the meantime,
    // cut() returns false and it goes on undisturbed, merely out of the queue.
    if (oldest && oldest->cut()) plog("proxy_connection_dropped reason=unauthenticated_cap");
    // The permit taken here belongs to the task, which gives it back when it ends.
    auto client = std::make_shared<Socket>(std::move(sock));
    auto task = spawn_task([client, sh, pending]() { return serve_proxy_connection(client, sh, pending); },
                           "unsubscribe proxy connection");
    std::lock_guard lk(sh->tasks_mu);
    // Finished handles are cleared at each new connection, so the list does not grow over a long
    // run.
    std::erase_if(sh->tasks, [](const TaskHandle& t) { return t.finished(); });
    sh->tasks.push_back(task);
  }
}

}  // namespace

Result<std::unique_ptr<UnsubscribeProxy>> start_unsubscribe_proxy(TargetVerifier verifier) {
  auto sh = std::make_shared<ProxyShared>();
  sh->acceptor = std::make_shared<tcp::acceptor>(runtime());
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back below. Binding to the loopback
  // address keeps other machines out.
  tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
  sh->acceptor->open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first error when it
  // is tested.
  if (!ec) sh->acceptor->bind(ep, ec);
  if (!ec) sh->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("bind unsubscribe proxy: {}", ec.message());
  auto local = sh->acceptor->local_endpoint(ec);
  if (ec) return failf("unsubscribe proxy local addr: {}", ec.message());
  sh->username = random_proxy_credential();
  sh->password = random_proxy_credential();
  plog("proxy_started");
  sh->verifier = std::move(verifier);
  // Started last: the loop and its connections read the credentials and the verifier without a
  // lock, so these must be in place by now.
  sh->accept_task = spawn_task([sh]() { return run_proxy_accept_loop(sh); }, "unsubscribe proxy accept loop");
  return std::make_unique<UnsubscribeProxy>(sh, local.port());
}

const std::string& UnsubscribeProxy::username() const { return shared_->username; }
const std::string& UnsubscribeProxy::password() const { return shared_->password; }

// Returns a copy, because connection tasks may add to the list while the caller reads it.
std::vector<std::string> UnsubscribeProxy::blocked_targets_snapshot() const {
  std::lock_guard lk(shared_->blocked_mu);
  return shared_->blocked;
}

void UnsubscribeProxy::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (stopped_) return;
  stopped_ = true;
  // The acceptor is not closed here; the aborted loop does that itself as it ends.
  shared_->accept_task.abort();
  {
    std::lock_guard lk(shared_->tasks_mu);
    for (auto& t : shared_->tasks) t.abort();
  }
  plog("proxy_shutdown");
}

UnsubscribeProxy::~UnsubscribeProxy() { stop(); }

}  // namespace tovrand::unsub
