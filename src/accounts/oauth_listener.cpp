#include "accounts/oauth_listener.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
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

// Reads the request line: stops at the first line feed, end of stream, a read error, the
// read deadline or once more than the byte limit arrived. None of these is an error.
Task<std::string> read_request(tcp::socket& sock, std::int64_t read_deadline_ms) {
  std::string bytes;
  std::array<char, kOAuthReadChunk> buf;
  while (bytes.find('\n') == std::string::npos && bytes.size() <= kOAuthMaxRequestBytes) {
    auto r = co_await until(read_deadline_ms, sock.async_read_some(asio::buffer(buf), use_tuple));
    if (!r) break;
    auto [ec, n] = *r;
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

Task<Result<OAuthCallback>> OAuthListener::wait_for_code(std::string expected_state, std::int64_t deadline_steady_ms,
                                                         std::string denial_prefix) {
  struct Closer {
    OAuthListener* self;
    ~Closer() { self->close(); }
  } closer{this};

  for (;;) {
    auto accepted = co_await until(deadline_steady_ms, impl_->acceptor.async_accept(use_tuple));
    if (!accepted) co_return fail(std::string(kOAuthTimedOut));
    auto [ec, sock] = std::move(*accepted);
    if (ec) co_return failf("Accept failed: {}", ec.message());

    std::int64_t read_deadline = std::min(deadline_steady_ms, app_clock().steady_ms() + kOAuthReadTimeoutMs);
    std::string request = oauth_request_text(co_await read_request(sock, read_deadline));

    auto code = oauth_callback_param(request, "code");
    auto state = oauth_callback_param(request, "state");
    bool state_ok = state && *state == expected_state;
    if (!code) {
      auto error = oauth_callback_param(request, "error");
      if (!error) {
        co_await answer_and_close(sock, kNotFoundAnswer);
        continue;
      }
      // Only the browser that was sent out knows the state: anything else cannot end the
      // sign-in with a denial.
      if (!state_ok) {
        close_unanswered(sock);
        co_return fail(std::string(kOAuthStateMismatch));
      }
      co_await answer_and_close(sock, kEmptyOkAnswer);
      co_return fail(denial_prefix + *error);
    }
    if (!state_ok) {
      close_unanswered(sock);
      co_return fail(std::string(kOAuthStateMismatch));
    }
    co_return OAuthCallback(std::make_shared<OAuthCallback::Impl>(std::move(sock)), std::move(*code));
  }
}

}  // namespace tovrand
