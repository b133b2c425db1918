/*
 * Decides whether a link may be contacted, by scheme, port and the addresses its host stands for.
 * `vet_unsubscribe_url` runs the syntax checks, looks the host up unless it is an IP literal, and
 * puts every address through `is_blocked_unsubscribe_ip` before returning them. IPv6 forms that
 * carry an IPv4 address are unpacked and judged by the IPv4 rules. In test builds the lookup and
 * `dial_target` first consult one shared, mutex-guarded set of hooks.
 */
#include "unsubscribe/vetting.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tovrand::unsub {

namespace {

namespace ip = boost::asio::ip;

bool blocked_v4(std::uint32_t v) {
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  auto o = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  return in(o(0, 0, 0, 0), 8) || in(o(10, 0, 0, 0), 8) || in(o(100, 64, 0, 0), 10) || in(o(127, 0, 0, 0), 8) ||
         in(o(169, 254, 0, 0), 16) || in(o(172, 16, 0, 0), 12) || in(o(192, 0, 0, 0), 24) ||
         in(o(192, 0, 2, 0), 24) || in(o(192, 168, 0, 0), 16) || in(o(198, 18, 0, 0), 15) ||
         in(o(198, 51, 100, 0), 24) || in(o(203, 0, 113, 0), 24) || in(o(192, 88, 99, 0), 24) || (v >> 24) >= 224;
}

// Reads four bytes from `i` in network order, so `i` may be at most 12.
std::uint32_t v4_at(const ip::address_v6::bytes_type& b, int i) {
  return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) | b[i + 3];
}

bool blocked_v6(const ip::address_v6& a) {
  auto b = a.to_bytes();
  auto seg = [&b](int i) { return static_cast<unsigned>((b[2 * i] << 8) | b[2 * i + 1]); };
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero = first80_zero && b[i] == 0;
  // IPv4-mapped (::ffff:0:0/96): a v6 socket dialling one reaches an IPv4 host by a road
  // no other check follows, so the whole block is refused.
  if (first80_zero && b[10] == 0xff && b[11] == 0xff) return true;
  if (first80_zero && b[10] == 0 && b[11] == 0) {
    std::uint32_t tail = v4_at(b, 12);
    if (tail == 0 || tail == 1) return true;  // :: and ::1
    return blocked_v4(tail);
  }
  // NAT64 prefix 64:ff9b::/96: a gateway would forward to the IPv4 address in the tail, so
  // 64:ff9b::a00:1 is refused as 10.0.0.1.
  if (seg(0) == 0x64 && seg(1) == 0xff9b && seg(2) == 0 && seg(3) == 0 && seg(4) == 0 && seg(5) == 0)
    return blocked_v4(v4_at(b, 12));
  if (seg(0) == 0x64 && seg(1) == 0xff9b && seg(2) == 1) return true;
  // 6to4 keeps its IPv4 address right after the prefix, in bytes 2 to 5: 2002:c0a8:101:: is
  // refused as 192.168.1.1.
  if (seg(0) == 0x2002) return blocked_v4(v4_at(b, 2));
  if ((seg(0) & 0xff00) == 0xff00) return true;
  if (seg(0) == 0x2001 && seg(1) == 0x0db8) return true;
  if (seg(0) == 0x2001 && seg(1) == 0) return true;  // Teredo: tunnels to an embedded IPv4 peer
  if (seg(0) == 0x0100 && seg(1) == 0 && seg(2) == 0 && seg(3) == 0) return true;  // discard-only 100::/64
  // The mask ignores the eighth bit, so both fc and fd unique local addresses match.
  if ((seg(0) & 0xfe00) == 0xfc00) return true;
  return seg(0) >= 0xfe80;
}

#ifdef TOVRAND_TEST_HOOKS
struct Hooks {
  std::mutex mu;
  FakeResolver resolver;
  std::optional<std::vector<std::pair<std::pair<IpAddress, std::uint16_t>, std::uint16_t>>> map;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
#endif

}  // namespace

bool is_blocked_unsubscribe_ip(const IpAddress& a) {
  if (a.is_v4()) return blocked_v4(a.to_v4().to_uint());
  return blocked_v6(a.to_v6());
}

Task<Result<std::vector<IpAddress>>> resolve_host_addresses(std::string host, std::uint16_t port) {
#ifdef TOVRAND_TEST_HOOKS
  FakeResolver fake;
  {
    // Copied under the lock and called after it is released, so a slow fake never holds up the
    // other hooks.
    std::lock_guard lk(hooks().mu);
    fake = hooks().resolver;
  }
  if (fake) return run_blocking([fake, host, port] { return fake(host, port); });
#endif
  // The lambda owns copies of its arguments because it may run after this function has returned.
  return run_blocking([host, port]() -> Result<std::vector<IpAddress>> {
    boost::asio::io_context io;
    ip::tcp::resolver r(io);
    boost::system::error_code ec;
    auto res = r.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    std::vector<IpAddress> out;
    for (const auto& e : res) {
      auto a = e.endpoint().address();
      // Repeats are dropped at their first place: A, B, A becomes A, B.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  });
}

Result<DialTarget> dial_target(const IpAddress& a, std::uint16_t port) {
#ifdef TOVRAND_TEST_HOOKS
  std::lock_guard lk(hooks().mu);
  // An installed but empty map still counts as installed, and then every dial fails.
  if (hooks().map) {
    for (const auto& [from, to] : *hooks().map)
      if (from.first == a && from.second == port) return DialTarget{ip::make_address("127.0.0.1"), to};
    return failf("test address {} port {} is not mapped", a.to_string(), port);
  }
#endif
  return DialTarget{a, port};
}

#ifdef TOVRAND_TEST_HOOKS
void set_test_resolver(FakeResolver r) {
  std::lock_guard lk(hooks().mu);
  hooks().resolver = std::move(r);
}
void set_test_address_map(std::vector<std::pair<std::pair<IpAddress, std::uint16_t>, std::uint16_t>> map) {
  std::lock_guard lk(hooks().mu);
  hooks().map = std::move(map);
}
void clear_test_hooks() {
  std::lock_guard lk(hooks().mu);
  hooks().resolver = nullptr;
  hooks().map.reset();
}
#endif

namespace {

Result<VettedUnsubscribeUrl> vet_syntax(const std::string& text) {
  auto u = parse_web_url(text);
  if (!u) return failf("Unsubscribe URL is not a valid URL: {}", u.error());
  if (u->scheme != "http" && u->scheme != "https") return failf("Unsubscribe URL scheme {} is not allowed", u->scheme);
  if (u->port && *u->port != 80 && *u->port != 443) return failf("Unsubscribe URL port {} is not allowed", *u->port);
  VettedUnsubscribeUrl v;
  v.port = u->effective_port();
  v.host = u->host;
  // A literal address fills the list here, which is what makes the caller skip the lookup.
  if (u->ip) v.addresses.push_back(*u->ip);
  v.url = std::move(*u);
  return v;
}

Result<VettedUnsubscribeUrl> vet_addresses(VettedUnsubscribeUrl v) {
  for (const auto& a : v.addresses)
    if (is_blocked_unsubscribe_ip(a))
      return failf("Unsubscribe URL resolves to non-public address {}; refusing to connect", a.to_string());
  return v;
}

}  // namespace

// The verdict covers the returned addresses, not the name, since a later lookup may answer
// differently.
Task<Result<VettedUnsubscribeUrl>> vet_unsubscribe_url(std::string url) {
  auto v = vet_syntax(url);
  if (!v) co_return std::unexpected(v.error());
  if (v->addresses.empty()) {
    auto resolving = resolve_host_addresses(v->host, v->port);
    auto addrs = co_await std::move(resolving);
    if (!addrs) co_return failf("Could not resolve unsubscribe host {}: {}", v->host, addrs.error());
    if (addrs->empty()) co_return fail("Unsubscribe host did not resolve");
    v->addresses = std::move(*addrs);
  }
  co_return vet_addresses(std::move(*v));
}

}  // namespace tovrand::unsub
