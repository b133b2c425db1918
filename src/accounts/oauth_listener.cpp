#include "accounts/oauth_listener.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "accounts/oauth.hpp"
#include "util/clock.hpp"

namespace tovrand {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html><html><head><style>body{font-family:-apple-system,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0;background:#0a0a0a;color:#e4e4e7;}p{font-size:18px;font-weight:"
    "400;}</style></head><body><p>Connected to Tovrand &#10003;&nbsp; You can close this tab.</p></body></html>";

constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kEmptyOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Runs `op` until it completes or the clock reaches `deadline_ms`; nullopt on the deadline.
template <class T>
Task<std::optional<T>> until(std::int64_t deadline_ms, Task<T> op) {
  std::int64_t remaining = deadline_ms - app_clock().steady_ms();
  if (remaining <= 0) co_return std::nullopt;
  auto r = co_await (std::move(op) || app_clock().sleep(std::chrono::milliseconds(remaining)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// An event that many waits of one strand can wait for: once set, every wait on it ends at
// once, also a wait begun after it was set.
void set_event(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::min()); }
bool event_is_set(const asio::steady_timer& t) { return t.expiry() == asio::steady_timer::time_point::min(); }

// One accepted connection while it is being read and judged.
struct Connection {
  explicit Connection(tcp::socket s)
      : sock(std::move(s)), dropped(sock.get_executor(), asio::steady_timer::time_point::max()) {}
  tcp::socket sock;
  asio::steady_timer dropped;  // set when the run no longer wants this connection
};

// Reads the request line: stops at the first line feed, end of stream, a read error, the
// read deadline or once more than the byte limit arrived. None of these is an error. A
// connection the run drops stops at once.
Task<std::string> read_request(Connection& c, std::int64_t read_deadline_ms) {
  std::string bytes;
  std::array<char, kOAuthReadChunk> buf;
  while (bytes.find('\n') == std::string::npos && bytes.size() <= kOAuthMaxRequestBytes) {
    std::int64_t remaining = read_deadline_ms - app_clock().steady_ms();
    if (remaining <= 0 || event_is_set(c.dropped)) break;
    auto r = co_await (c.sock.async_read_some(asio::buffer(buf), use_tuple) ||
                       app_clock().sleep(std::chrono::milliseconds(remaining)) || c.dropped.async_wait(use_tuple));
    if (r.index() != 0) break;
    auto [ec, n] = std::get<0>(r);
    bytes.append(buf.data(), n);
    if (ec || n == 0) break;
  }
  co_return bytes;
}

// Writes the whole answer (bounded in time; a failure is ignored) and closes. Whatever the
// client already sent is read away first, so the close is not a reset that could make the
// browser drop the answer.
Task<void> answer_and_close(tcp::socket& sock, std::string_view answer) {
  if (sock.is_open()) {
    std::int64_t deadline = app_clock().steady_ms() + kOAuthReadTimeoutMs;
    (void)co_await until(deadline, asio::async_write(sock, asio::buffer(answer), use_tuple));
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && sock.is_open(); ++i) {
    std::size_t avail = sock.available(ec);
    if (ec || avail == 0) break;
    sock.read_some(asio::buffer(sink, std::min(avail, sink.size())), ec);
    if (ec) break;
  }
  sock.close(ec);
}

void close_unanswered(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.close(ec);
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view oauth_success_page() { return kSuccessPage; }

std::string oauth_failure_page(std::string_view reason) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{{font-family:-apple-system,sans-serif;"
      "display:flex;align-items:center;justify-content:center;height:100vh;margin:0;background:#0a0a0a;"
      "color:#e4e4e7;}}p{{font-size:18px;font-weight:400;max-width:40em;}}</style></head><body><p>Tovrand could not "
      "connect this account: {}<br>You can close this tab and try again from Tovrand.</p></body></html>",
      escape_html(reason));
}

// ---- the connection that brought the code ---------------------------------------------

struct OAuthCallback::Impl {
  explicit Impl(tcp::socket s) : sock(std::move(s)) {}
  ~Impl() {
    boost::system::error_code ec;
    sock.close(ec);
  }
  tcp::socket sock;
  bool answered = false;
};

OAuthCallback::OAuthCallback(std::shared_ptr<Impl> impl, std::string code)
    : impl_(std::move(impl)), code_(std::move(code)) {}

Task<void> OAuthCallback::answer_success() {
  if (!impl_ || impl_->answered) co_return;
  impl_->answered = true;
  std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                                   kSuccessPage.size(), kSuccessPage);
  co_await answer_and_close(impl_->sock, answer);
}

Task<void> OAuthCallback::answer_failure(std::string_view reason) {
  if (!impl_ || impl_->answered) co_return;
  impl_->answered = true;
  std::string page = oauth_failure_page(reason);
  std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
  co_await answer_and_close(impl_->sock, answer);
}

// ---- the listener ---------------------------------------------------------------------

struct OAuthListener::Impl {
  Impl() : acceptor(runtime()) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

Result<OAuthListener> OAuthListener::bind() {
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("Bind: {}", ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  impl->port = local.port();
  return OAuthListener(std::move(impl));
}

std::uint16_t OAuthListener::port() const { return impl_->port; }

void OAuthListener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

namespace {

// What the accept loop and every connection of one wait share. Everything here is touched
// on the wait's strand only.
struct Serving {
  Serving(std::string state, std::int64_t deadline, std::string denial)
      : expected_state(std::move(state)),
        deadline_ms(deadline),
        denial_prefix(std::move(denial)),
        changed(runtime(), asio::steady_timer::time_point::max()),
        ended(runtime(), asio::steady_timer::time_point::max()) {}

  std::string expected_state;
  std::int64_t deadline_ms;
  std::string denial_prefix;
  std::optional<Result<OAuthCallback>> outcome;  // the first connection that ends the run
  std::list<std::shared_ptr<Connection>> open;   // accepted, not yet judged, in accept order
  bool accepting = true;
  asio::steady_timer changed;  // set whenever the run may have been decided
  asio::steady_timer ended;    // set when the run is over: no more accepts

  void settle(Result<OAuthCallback> r) {
    if (!outcome) outcome = std::move(r);
    set_event(changed);
  }
  void forget(const std::shared_ptr<Connection>& c) {
    open.remove(c);
    set_event(changed);
  }
  void drop(const std::shared_ptr<Connection>& c) {
    set_event(c->dropped);
    forget(c);
  }
  void end() {
    set_event(ended);
    while (!open.empty()) drop(open.front());
  }
  bool decided() const { return outcome || (!accepting && open.empty()); }
};

// Reads one request and judges it; a request that ends the run settles it.
Task<void> serve_connection(std::shared_ptr<Serving> s, std::shared_ptr<Connection> c) {
  std::int64_t read_deadline = std::min(s->deadline_ms, app_clock().steady_ms() + kOAuthReadTimeoutMs);
  std::string request = oauth_request_text(co_await read_request(*c, read_deadline));
  if (event_is_set(c->dropped)) {
    close_unanswered(c->sock);
    co_return;
  }

  auto code = oauth_callback_param(request, "code");
  auto error = code ? std::nullopt : oauth_callback_param(request, "error");
  if (!code && !error) {
    co_await answer_and_close(c->sock, kNotFoundAnswer);
    s->forget(c);
    co_return;
  }
  // Only the browser that was sent out knows the state: anything else cannot end the
  // sign-in, neither with a code nor with a denial.
  auto state = oauth_callback_param(request, "state");
  if (!state || *state != s->expected_state) {
    close_unanswered(c->sock);
    s->settle(fail(std::string(kOAuthStateMismatch)));
  } else if (!code) {
    co_await answer_and_close(c->sock, kEmptyOkAnswer);
    s->settle(fail(s->denial_prefix + *error));
  } else {
    s->settle(OAuthCallback(std::make_shared<OAuthCallback::Impl>(std::move(c->sock)), std::move(*code)));
  }
  s->forget(c);
}

// Accepts until the deadline, an accept failure or the end of the run, and hands every
// connection to a task of its own. Past the cap the oldest open connection is dropped: a
// new connection is the likeliest to be the browser, and whatever holds connections open
// cannot keep it out. The acceptor is closed here, by the task that waits on it.
using Strand = asio::strand<asio::io_context::executor_type>;

Task<void> accept_loop(std::shared_ptr<Serving> s, std::shared_ptr<OAuthListener::Impl> l, Strand strand) {
  tcp::acceptor* acceptor = &l->acceptor;
  for (;;) {
    std::int64_t remaining = s->deadline_ms - app_clock().steady_ms();
    if (remaining <= 0 || event_is_set(s->ended)) break;
    auto r = co_await (acceptor->async_accept(use_tuple) || app_clock().sleep(std::chrono::milliseconds(remaining)) ||
                       s->ended.async_wait(use_tuple));
    if (r.index() != 0) break;
    auto [ec, sock] = std::move(std::get<0>(r));
    if (ec) {
      s->settle(failf("Accept failed: {}", ec.message()));
      break;
    }
    if (event_is_set(s->ended)) {
      close_unanswered(sock);
      break;
    }
    if (s->open.size() >= kOAuthMaxConnections) s->drop(s->open.front());
    auto c = std::make_shared<Connection>(std::move(sock));
    s->open.push_back(c);
    asio::co_spawn(strand, serve_connection(s, c), asio::detached);
  }
  boost::system::error_code ec;
  acceptor->close(ec);
  s->accepting = false;
  set_event(s->changed);
}

// Waits on the strand until the run is decided; every connection still open is then
// dropped, and the wait returns once the acceptor is closed. An abort of the caller ends
// the run the same way.
Task<void> serve(std::shared_ptr<Serving> s, std::shared_ptr<OAuthListener::Impl> l, Strand strand) {
  struct Ender {
    Serving* s;
    ~Ender() { s->end(); }
  } ender{s.get()};
  asio::co_spawn(strand, accept_loop(s, l, strand), asio::detached);
  for (;;) {
    s->changed.expires_at(asio::steady_timer::time_point::max());
    if (s->decided()) break;
    co_await s->changed.async_wait(use_tuple);
    co_await throw_if_aborted();
  }
  s->end();
  for (;;) {
    s->changed.expires_at(asio::steady_timer::time_point::max());
    if (!s->accepting) break;
    co_await s->changed.async_wait(use_tuple);
    co_await throw_if_aborted();
  }
}

}  // namespace

Task<Result<OAuthCallback>> OAuthListener::wait_for_code(std::string expected_state, std::int64_t deadline_steady_ms,
                                                         std::string denial_prefix) {
  auto s = std::make_shared<Serving>(std::move(expected_state), deadline_steady_ms, std::move(denial_prefix));
  auto strand = asio::make_strand(runtime());
  std::shared_ptr<Impl> impl = impl_;
  co_await asio::co_spawn(strand, serve(s, impl, strand), asio::use_awaitable);
  if (!s->outcome) co_return fail(std::string(kOAuthTimedOut));
  co_return std::move(*s->outcome);
}

}  // namespace tovrand
