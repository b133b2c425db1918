/*
 * Runs a test's script against real TLS connections on loopback. An accept thread hands each
 * socket to a thread of its own, which does the handshake and calls the script with a
 * ResponderConn and the connection's number. Reading helpers record the client's lines in the
 * shared State, and an exception from the script becomes an entry in failures, so a test calls
 * wait_finished first and then looks at failures and commands.
 */
#include "support/imap_responder.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "support/dovecot.hpp"

namespace tovrand::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// One certificate for every responder of the process: the client then builds its TLS
// context (and loads the system roots) once.
const std::filesystem::path& certificate_dir() {
  static TempDir dir;
  // The comma expression makes the certificate part of a static's initialization, so it is written
  // once even when responders start on several threads.
  static bool written = (write_loopback_certificate(dir.path()), true);
  (void)written;
  return dir.path();
}
}  // namespace

struct ImapResponder::State {
  ResponderScript script;
  std::filesystem::path dir = certificate_dir();
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  // Guards received, failures, conn_threads, open_fds and finished; cv announces changes of
  // finished.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::string> failures;
  std::vector<std::thread> conn_threads;
  std::vector<int> open_fds;
  int finished = 0;
};

struct ResponderConn::Impl {
  ImapResponder::State* state;
  ssl::stream<tcp::socket> stream;
  // Bytes that arrived beyond the last line or literal handed out. Both readers must take from
  // here before the stream, or input would be lost or reordered.
  std::string buf;
  Impl(ImapResponder::State* s, tcp::socket sock) : state(s), stream(std::move(sock), *s->ctx) {}
};

namespace {

std::string strip_tag(const std::string& line) {
  // "a1 NOOP" becomes "NOOP". A line without a space, such as the DONE that ends an IDLE, is kept
  // whole.
  auto sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace

void ResponderConn::send(std::string_view bytes) { asio::write(impl_->stream, asio::buffer(bytes.data(), bytes.size())); }

void ResponderConn::send_together(const std::vector<std::string>& pieces) {
  int fd = impl_->stream.lowest_layer().native_handle();
  int on = 1, off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  // Each piece is a separate write and so a separate TLS record; clearing the cork afterwards
  // pushes out whatever is still held back.
  for (const auto& p : pieces) send(p);
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

std::pair<std::string, std::string> ResponderConn::read_command() {
  std::string line = read_line();
  auto sp = line.find(' ');
  // A line without a space comes back in the tag position with an empty rest, where expect would
  // throw.
  if (sp == std::string::npos) return {line, {}};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

std::string ResponderConn::read_line() {
  // read_until may fetch more than one line, and n counts up to and including the CRLF. With "a1
  // NOOP\r\na2 X" buffered, n is 9: the line is the first 7 characters and "a2 X" stays for the
  // next read.
  auto n = asio::read_until(impl_->stream, asio::dynamic_buffer(impl_->buf), "\r\n");
  std::string line = impl_->buf.substr(0, n - 2);
  impl_->buf.erase(0, n);
  {
    std::lock_guard lk(impl_->state->mu);
    impl_->state->received.push_back(line);
  }
  return line;
}

std::string ResponderConn::read_literal(std::size_t n) {
  send("+ go ahead\r\n");
  // The client may have sent part of the literal already. For n = 10 with 4 bytes buffered,
  // exactly 6 more are read. Literal bytes do not appear in received().
  if (impl_->buf.size() < n) {
    std::size_t need = n - impl_->buf.size();
    std::string more(need, '\0');
    asio::read(impl_->stream, asio::buffer(more));
    impl_->buf += more;
  }
  std::string data = impl_->buf.substr(0, n);
  impl_->buf.erase(0, n);
  return data;
}

std::string ResponderConn::expect(std::string_view command) {
  std::string line = read_line();
  auto sp = line.find(' ');
  if (sp == std::string::npos) throw std::runtime_error("expected a tagged command, got: " + line);
  std::string tag = line.substr(0, sp);
  std::string rest = line.substr(sp + 1);
  // "LOGIN *" is compared as the prefix "LOGIN ", so any arguments match, and "*" alone matches
  // any rest. Without the star the text must be equal, including letter case.
  bool match = !command.empty() && command.back() == '*' ? rest.starts_with(command.substr(0, command.size() - 1))
                                                          : rest == command;
  if (!match) throw std::runtime_error(fmt::format("expected `{}`, got `{}`", command, rest));
  return tag;
}

void ResponderConn::ok(const std::string& tag, std::string_view text) { send(fmt::format("{} OK {}\r\n", tag, text)); }

void ResponderConn::expect_ok(std::string_view command, std::string_view text) { ok(expect(command), text); }

void ResponderConn::drop() {
  // Errors are ignored because the client may already have closed. The TCP socket goes down
  // without a TLS shutdown, so the client sees an abrupt end.
  boost::system::error_code ec;
  impl_->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream.lowest_layer().close(ec);
}

void ResponderConn::greet_and_login() {
  send("* OK [CAPABILITY IMAP4rev1] scripted server ready\r\n");
  expect_ok("LOGIN *", "Logged in");
}

ImapResponder::ImapResponder(ResponderScript script) : state_(std::make_shared<State>()) {
  auto st = state_;
  st->script = std::move(script);
  st->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  st->ctx->use_certificate_chain_file((st->dir / "cert.pem").string());
  st->ctx->use_private_key_file((st->dir / "key.pem").string(), ssl::context::pem);
  st->acceptor = std::make_unique<tcp::acceptor>(st->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st->port = st->acceptor->local_endpoint().port();
  // The threads hold the state by shared_ptr, which keeps it alive as long as they run.
  // Connections are numbered from 0 in the order accepted, so a script can behave differently on a
  // reconnect.
  st->accept_thread = std::thread([st] {
    int index = 0;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(st->io);
      st->acceptor->accept(sock, ec);
      if (ec || st->stopping) return;
      // Without this, small writes could be held back while earlier data awaits acknowledgement.
      sock.set_option(tcp::no_delay(true), ec);
      int fd = sock.native_handle();
      int my_index = index++;
      std::lock_guard lk(st->mu);
      st->open_fds.push_back(fd);
      st->conn_threads.emplace_back([st, s = std::move(sock), my_index]() mutable {
        ResponderConn::Impl impl(st.get(), std::move(s));
        try {
          impl.stream.handshake(ssl::stream_base::server);
          ResponderConn conn(&impl);
          st->script(conn, my_index);
        } catch (const std::exception& e) {
          // Once the destructor has begun, broken reads are its own doing and are not reported as
          // script failures.
          if (!st->stopping) {
            std::lock_guard lk2(st->mu);
            st->failures.push_back(fmt::format("connection {}: {}", my_index, e.what()));
          }
        }
        boost::system::error_code ignore;
        impl.stream.lowest_layer().close(ignore);
        std::lock_guard lk2(st->mu);
        // Counted after a failed handshake or script too, so wait_finished returning true does not
        // mean success.
        ++st->finished;
        st->cv.notify_all();
      });
    }
  });
}

ImapResponder::~ImapResponder() {
  auto st = state_;
  st->stopping = true;
  ::shutdown(st->acceptor->native_handle(), SHUT_RDWR);
  // With the accept thread gone, conn_threads can no longer grow, so the swap below catches every
  // connection.
  st->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(st->mu);
    // Unblock scripts still waiting for a client that has gone quiet.
    for (int fd : st->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(st->conn_threads);
  }
  // Joined without the lock, which each connection thread takes on its way out.
  for (auto& t : threads) t.join();
}

std::uint16_t ImapResponder::port() const { return state_->port; }
// The certificate the server presents is also the file the client is given to trust.
std::filesystem::path ImapResponder::ca_file() const { return state_->dir / "cert.pem"; }

void ImapResponder::use_in_settings() const {
  // Works on a copy of the current settings, so everything but the host, port and extra CA file is
  // kept.
  Settings s = settings();
  s.imap_host = "127.0.0.1";
  s.imap_port = port();
  s.extra_ca_file = ca_file().string();
  set_settings(std::move(s));
}

std::vector<std::string> ImapResponder::received() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::vector<std::string> ImapResponder::commands() const {
  std::vector<std::string> out;
  for (const auto& l : received()) out.push_back(strip_tag(l));
  return out;
}

std::vector<std::string> ImapResponder::failures() const {
  std::lock_guard lk(state_->mu);
  return state_->failures;
}

bool ImapResponder::wait_finished(int n) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return state_->finished >= n; });
}

}  // namespace tovrand::test
