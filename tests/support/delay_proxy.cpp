/*
 * Accepts connections on a loopback port from a background thread, dials the target for each and
 * passes bytes both ways. Each direction has a reader thread and a writer thread joined by a
 * queue, so holding one chunk back does not stop later ones from being read and stamped. The
 * threads are detached and share ownership of what they use, so they can outlive the object that
 * started them.
 */
#include "support/delay_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovrand::test {

using Clock = std::chrono::steady_clock;

struct DelayProxy::State {
  std::uint16_t target = 0;
  std::chrono::milliseconds delay{0};
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Raised by the accept thread while connections() reads it from another, hence atomic. The other
  // fields are set before that thread starts.
  std::atomic<std::size_t> accepted{0};
};

namespace {

struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  // Due time and bytes in arrival order. The delay is the same for each chunk, so the front one is
  // due first.
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool closed = false;
};

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// from -> to: a reader that stamps each chunk and a writer that sends it when it is due.
// The writer passes the end of the stream on once the chunks before it are out.
void relay(int from, int to, std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> open_ends) {
  auto pipe = std::make_shared<Pipe>();
  std::thread([from, pipe, delay] {
    char buf[16384];
    for (;;) {
      // Called before the lock is taken, so a read that blocks does not keep the writer from the
      // queue.
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      std::lock_guard lk(pipe->mu);
      if (n <= 0) {
        pipe->closed = true;
        pipe->cv.notify_all();
        return;
      }
      // With a 25 ms delay, chunks read 1 ms apart leave 1 ms apart, not 25 ms apart.
      pipe->chunks.emplace_back(Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n)));
      pipe->cv.notify_all();
    }
  }).detach();
  std::thread([from, to, pipe, open_ends] {
    for (;;) {
      std::unique_lock lk(pipe->mu);
      pipe->cv.wait(lk, [&] { return pipe->closed || !pipe->chunks.empty(); });
      if (pipe->chunks.empty()) break;
      auto [due, data] = std::move(pipe->chunks.front());
      pipe->chunks.pop_front();
      lk.unlock();
      std::this_thread::sleep_until(due);
      const char* p = data.data();
      std::size_t left = data.size();
      while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the
        // test process.
        ssize_t w = ::send(to, p, left, MSG_NOSIGNAL);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      if (left > 0) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    // The last of the two directions closes both sockets.
    if (--*open_ends == 0) {
      ::close(from);
      ::close(to);
    }
  }).detach();
}

}  // namespace

DelayProxy::DelayProxy(std::uint16_t target, std::chrono::milliseconds delay) : state_(std::make_shared<State>()) {
  state_->target = target;
  state_->delay = delay;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, read back with getsockname below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("delay proxy: cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(a.sin_port);
  // Captures the shared state and not `this`, which may be destroyed while the thread still runs.
  std::thread([st = state_] {
    for (;;) {
      int client = ::accept(st->listen_fd, nullptr, nullptr);
      if (client < 0) continue;
      int server = dial(st->target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      ++st->accepted;
      for (int s : {client, server}) {
        // Nagle's algorithm could hold small writes back on top of the delay asked for.
        int on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      // One count per direction: the first writer to finish leaves 1, the second reaches 0 and
      // closes.
      auto ends = std::make_shared<std::atomic<int>>(2);
      relay(client, server, st->delay, ends);
      relay(server, client, st->delay, ends);
    }
  }).detach();
}

std::uint16_t DelayProxy::port() const { return state_->port; }
std::size_t DelayProxy::connections() const { return state_->accepted; }

}  // namespace tovrand::test
