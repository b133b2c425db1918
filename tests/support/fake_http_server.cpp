/*
 * Runs a small HTTP/1.1 server for tests, in plain text or over TLS. One thread runs the accept
 * loop and hands each connection to a detached thread, which reads a request, records it, asks the
 * route function for an answer and writes that back until the connection ends. Ordinary answers go
 * through Beast, while scripted ones are written by hand so that their framing can be wrong on
 * purpose. The route and the log are shared between the connection threads and the test, so both
 * are used under one mutex.
 */
#include "support/fake_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "support/test_ca.hpp"
#include "util/url.hpp"

namespace tovrand::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string FakeRequest::header(const std::string& name) const {
  // Returns the first match, so a repeated header yields its earliest value. An absent header and
  // an empty one look the same to the caller.
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return {};
}

namespace {

// Writes a scripted answer byte by byte as the test asked, bypassing Beast's serializer
// (which would refuse a length that does not match the body).
template <class Stream>
bool write_scripted(Stream& stream, const FakeResponse& out, unsigned version, bool keep_alive) {
  // Returns true when the connection can serve another request, false after a write error or when
  // it must close. The version comes as Beast encodes it: 11 gives "HTTP/1.1".
  beast::error_code ec;
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\nContent-Type: {}\r\n", version / 10, version % 10, out.status,
                                 std::string(http::obsolete_reason(static_cast<http::status>(out.status))),
                                 out.content_type);
  for (auto& [k, v] : out.headers) head += k + ": " + v + "\r\n";
  std::vector<std::string> parts = out.chunks;
  if (parts.empty()) parts.push_back(out.body);
  if (out.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    std::uint64_t total = 0;
    for (auto& p : parts) total += p.size();
    head += fmt::format("Content-Length: {}\r\n", out.announced_length.value_or(total));
  }
  // An announced length may differ from the bytes sent, so the client could not tell where a next
  // answer begins. With 100 announced and 5 sent, closing is what ends the client's wait.
  bool close = out.announced_length.has_value() || !keep_alive;
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  asio::write(stream, asio::buffer(head), ec);
  for (std::size_t i = 0; i < parts.size() && !ec; ++i) {
    // The pause falls between parts, not before the first: three parts 50 ms apart take about 100
    // ms.
    if (i > 0 && out.chunk_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.chunk_delay_ms));
    if (out.chunked) {
      // A chunk of size zero marks the end of a chunked body, so an empty part has to be skipped
      // or it would cut the answer short. Sizes are written in hex: 26 bytes are framed as "1a".
      if (parts[i].empty()) continue;
      std::string framed = fmt::format("{:x}\r\n", parts[i].size()) + parts[i] + "\r\n";
      asio::write(stream, asio::buffer(framed), ec);
    } else {
      asio::write(stream, asio::buffer(parts[i]), ec);
    }
  }
  if (!ec && out.chunked) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  return !ec && !close;
}

}  // namespace

// Held by shared_ptr because the pending accept and the connection threads keep their own
// references. `mu` guards `route` and `log`; `tls` is set before start() and read without a lock.
struct FakeHttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  Route route;
  std::vector<FakeRequest> log;
  std::unique_ptr<ssl::context> tls;  // set in TLS mode

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // The first accept must be queued before the thread starts, since run() returns at once when
    // it has no work.
    do_accept();
    thread = std::thread([this] { io.run(); });
  }

  void do_accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      // One thread per connection keeps the fake simple and lets a delayed answer not block others.
      std::thread([self, s = std::move(sock)]() mutable {
        // Handshake and serving both block, which is fine on the connection's own thread. A failed
        // handshake drops the connection with nothing recorded.
        if (!self->tls) return self->serve(s);
        ssl::stream<tcp::socket> stream(std::move(s), *self->tls);
        beast::error_code hec;
        stream.handshake(ssl::stream_base::server, hec);
        if (!hec) self->serve(stream);
      }).detach();
      self->do_accept();
    });
  }

  template <class Stream>
  void serve(Stream& sock) {
    // The buffer outlives the loop's turns because a read may already have taken in bytes of the
    // next request.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      auto q = fr.target.find('?');
      fr.path = fr.target.substr(0, q);
      if (q != std::string::npos) {
        std::string qs = fr.target.substr(q + 1);
        std::size_t pos = 0;
        // Splits the query at "&": "a=1&b" gives a -> "1" and b -> "". A name that occurs twice
        // keeps its last value.
        while (pos <= qs.size()) {
          auto amp = qs.find('&', pos);
          std::string part = qs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
          auto eq = part.find('=');
          if (!part.empty())
            fr.query[percent_decode(part.substr(0, eq), true)] =
                eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1), true);
          if (amp == std::string::npos) break;
          pos = amp + 1;
        }
      }
      for (auto& f : req) fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      fr.body = req.body();
      // The route is copied under the lock and called outside it, so a slow route does not hold up
      // other connections and may itself call requests() or set_route(). The request is logged
      // first, so the route finds it there.
      Route r;
      {
        std::lock_guard lk(mu);
        log.push_back(fr);
        r = route;
      }
      FakeResponse out = r ? r(fr) : FakeResponse{404, "{}"};
      if (out.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
      if (!out.chunks.empty() || out.chunked || out.announced_length) {
        if (!write_scripted(sock, out, req.version(), req.keep_alive())) return;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::content_type, out.content_type);
      // set() replaces a field of the same name, so a Content-Type among the headers wins over
      // content_type.
      for (auto& [k, v] : out.headers) res.set(k, v);
      res.body() = out.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Route route) : impl_(std::make_shared<Impl>()) {
  impl_->route = std::move(route);
  impl_->start();
}

FakeHttpServer::FakeHttpServer(Route route, Tls tls) : impl_(std::make_shared<Impl>()) {
  auto cert = TestCa::instance().leaf(tls.dns_names);
  // The context has to be complete before start(), because connections may arrive from then on.
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls->use_certificate_chain_file(cert.cert.string());
  impl_->tls->use_private_key_file(cert.key.string(), ssl::context::pem);
  impl_->route = std::move(route);
  impl_->start();
}

std::string FakeHttpServer::ca_file() { return TestCa::instance().ca_file().string(); }

FakeHttpServer::~FakeHttpServer() {
  // Closing the acceptor completes the pending accept (which holds the Impl) so the loop
  // ends by itself and nothing keeps the Impl alive.
  auto* impl = impl_.get();
  // The close is posted so that it runs on the loop's thread, the one that uses the acceptor.
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  if (impl->thread.joinable()) impl->thread.join();
}

// The server binds to port 0, so the number the system chose is read back from the socket.
std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeHttpServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}
std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log.size();
}
void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}
void FakeHttpServer::set_route(Route route) {
  std::lock_guard lk(impl_->mu);
  impl_->route = std::move(route);
}

}  // namespace tovrand::test
