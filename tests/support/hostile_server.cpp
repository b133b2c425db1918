/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads the
 * request head (unless the server speaks first) and then plays the configured behaviour. Writes go
 * through send_all, which counts bytes and reports when the client has gone or the server is
 * stopping; that result is what ends the endless behaviours. The destructor sets the stop flag,
 * shuts the sockets down to wake blocked threads, and joins them before the shared state goes
 * away.
 */
#include "support/hostile_server.hpp"

#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/ssl.h>

#include <csignal>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrand::test {

namespace {

// Blanks are valid JSON padding, so the bomb is a "JSON answer" that never ends being read.
const std::string& gzip_of_blanks(std::uint64_t decoded) {
  // The lock is held while compressing, so two callers asking for the same size do the work once.
  // The returned reference stays valid because map nodes do not move when other sizes are added.
  static std::mutex mu;
  static std::map<std::uint64_t, std::string> made;
  std::lock_guard lk(mu);
  if (auto it = made.find(decoded); it != made.end()) return it->second;
  z_stream z{};
  // 31 is a window of 15 bits plus 16, which tells zlib to write a gzip header and trailer instead
  // of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string in(1 << 20, ' ');
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t left = decoded;
  int flush = Z_NO_FLUSH;
  do {
    // The same 1 MiB of blanks is fed again and again. For 2.5 MiB the rounds take 1, 1 and 0.5
    // MiB, and the last one passes Z_FINISH. A size of 0 still makes one round, giving a valid
    // empty gzip stream.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may hold more, so it is called again until
    // some room is left over.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return made.emplace(decoded, std::move(out)).first->second;
}

}  // namespace

std::string many_members_json(std::size_t members) {
  std::string s = "{";
  // Two members give {"k0":0,"k1":1}, and zero members give {}.
  for (std::size_t i = 0; i < members; ++i) s += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return s + "}";
}

struct HostileServer::Impl {
  HostileOptions opt;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::size_t> accepted{0};
  // Guards open_fds and threads. The counters and the stop flag are atomic instead, and the
  // options, port and TLS context are set before the acceptor starts and only read by the threads.
  std::mutex mu;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  SSL_CTX* tls = nullptr;

  // One accepted connection, plain or TLS.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
  };

  // Handles short writes by dropping what was sent and looping. The 1 MiB cap keeps the length
  // within SSL_write's int and lets the stop flag be looked at between chunks. With TLS, the count
  // is of bytes before encryption.
  bool send_all(Conn& c, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping) return false;
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      ssize_t n = c.ssl ? SSL_write(c.ssl, bytes.data(), chunk) : ::send(c.fd, bytes.data(), chunk, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The request head, read until its blank line (or the client gives up).
  bool read_head(Conn& c) {
    std::string head;
    char ch;
    // Reads one byte at a time so that nothing after the blank line is consumed. A head that
    // reaches 64 KiB without a blank line ends the connection unanswered.
    while (head.size() < 65'536) {
      ssize_t n = c.ssl ? SSL_read(c.ssl, &ch, 1) : ::recv(c.fd, &ch, 1, 0);
      if (n != 1) return false;
      head.push_back(ch);
      if (head.ends_with("\r\n\r\n")) return true;
    }
    return false;
  }

  void endless(Conn& fd) {
    std::string block(64 * 1024, 'a');
    while (send_all(fd, block)) {
    }
  }

  void serve(int raw) {
    Conn fd{raw, nullptr};
    if (tls) {
      fd.ssl = SSL_new(tls);
      SSL_set_fd(fd.ssl, raw);
      if (SSL_accept(fd.ssl) != 1) {
        SSL_free(fd.ssl);
        return;
      }
    }
    serve_conn(fd);
    // Frees only the TLS object; the descriptor belongs to the thread body in accept_loop, which
    // closes it.
    if (fd.ssl) SSL_free(fd.ssl);
  }

  void serve_conn(Conn& fd) {
    if (!opt.speaks_first && !read_head(fd)) return;
    switch (opt.kind) {
      case Hostility::EndlessBody: {
        std::string block(64 * 1024, 'a');
        // The block is 65536 bytes, so the chunk starts with "10000" in hex. The zero-length chunk
        // that would end the body is never sent.
        std::string chunk = fmt::format("{:x}\r\n", block.size()) + block + "\r\n";
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
          return;
        while (send_all(fd, chunk)) {
        }
        return;
      }
      case Hostility::HugeAnnounced:
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                          "1099511627776\r\n\r\n"))
          return;
        return endless(fd);
      case Hostility::GzipBomb: {
        const std::string& body = gzip_of_blanks(opt.bomb_decoded_bytes);
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                                 "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                 body.size()));
        send_all(fd, body);
        return;
      }
      case Hostility::ManyMembers: {
        std::string body = many_members_json(opt.members);
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                 "Connection: close\r\n\r\n",
                                 body.size()));
        send_all(fd, body);
        return;
      }
      case Hostility::Drip: {
        std::string text = opt.speaks_first
                               ? std::string("* OK ")
                               : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                             "1048576\r\n\r\n{\"a\":\"");
        for (std::size_t i = 0;; ++i) {
          // After the opening text, the stream goes on as an unbroken run of 'a', so the JSON
          // string or greeting line never closes.
          char c = i < text.size() ? text[i] : 'a';
          if (!send_all(fd, std::string_view(&c, 1))) return;
          // Sleeps in slices of at most 10 ms so that the destructor does not wait out a long
          // interval. An interval of 25 ms becomes 10, 10 and 5.
          for (auto waited = std::chrono::milliseconds(0); waited < opt.drip_interval;
               waited += std::chrono::milliseconds(10)) {
            if (stopping) return;
            std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10), opt.drip_interval - waited));
          }
        }
      }
      case Hostility::HugeLine:
        if (!send_all(fd, opt.speaks_first ? "* OK " : "HTTP/1.1 200 OK\r\nX-Filler: ")) return;
        return endless(fd);
    }
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping) return;
        // An interrupted call or a client that left before being accepted is no reason to stop
        // listening.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted;
      // Held until both the descriptor and its thread are recorded, so the destructor sees the two
      // together. The new thread needs this lock for its cleanup, so it cannot erase the
      // descriptor before it was inserted.
      std::lock_guard lk(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      threads.emplace_back([this, fd] {
        serve(fd);
        // Closing and erasing happen under one lock. Otherwise the destructor could shut down a
        // descriptor number that had been closed and already reused.
        std::lock_guard lk(mu);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        open_fds.erase(fd);
      });
    }
  }
};

HostileServer::HostileServer(HostileOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opt = options;
  if (options.tls) {
    // A TLS write to a client that went away raises SIGPIPE; the test must see an error.
    std::signal(SIGPIPE, SIG_IGN);
    auto cert = TestCa::instance().leaf(options.dns_names);
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (!impl_->tls || SSL_CTX_use_certificate_chain_file(impl_->tls, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot set up the hostile server's TLS");
  }
  if (options.kind == Hostility::GzipBomb) gzip_of_blanks(options.bomb_decoded_bytes);  // made before any client waits
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left at 0, so the system picks a free one, and getsockname reads it back into the
  // same address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(a.sin_port);
  // A raw pointer is enough here because the destructor joins this thread before releasing impl_.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HostileServer::~HostileServer() {
  auto& i = *impl_;
  i.stopping = true;
  ::shutdown(i.listen_fd, SHUT_RDWR);
  // Joined first, so no connection thread can be added once the list below is taken.
  if (i.acceptor.joinable()) i.acceptor.join();
  ::close(i.listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(i.mu);
    // Wakes connection threads blocked in a send to a client that stopped reading.
    for (int fd : i.open_fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after it is released: each connection thread needs the
    // lock to finish, so joining while holding it would deadlock.
    threads.swap(i.threads);
  }
  for (auto& t : threads) t.join();
  if (i.tls) SSL_CTX_free(i.tls);
}

std::uint16_t HostileServer::port() const { return impl_->port; }
std::string HostileServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}
std::uint64_t HostileServer::bytes_sent() const { return impl_->sent; }
std::size_t HostileServer::connections() const { return impl_->accepted; }
// Answered from the cache when the bomb was built in the constructor; for the other kinds the
// first call compresses it now.
std::uint64_t HostileServer::bomb_body_bytes() const { return gzip_of_blanks(impl_->opt.bomb_decoded_bytes).size(); }

}  // namespace tovrand::test
