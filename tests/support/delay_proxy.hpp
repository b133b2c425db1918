#pragma once
// A TCP relay on loopback that holds every chunk for a fixed time in each direction, so a
// local server answers as one at a real network's distance does (25 ms each way: a 50 ms
// round trip). TLS goes through it untouched. Each connection it accepts is relayed to
// `target` on 127.0.0.1 by four threads of its own; it lives until the process ends.
#include <chrono>
#include <cstdint>
#include <memory>

namespace tovrand::test {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t target, std::chrono::milliseconds delay);
  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrand::test
