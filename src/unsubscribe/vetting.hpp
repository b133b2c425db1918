#pragma once
// The public-address test and the vetting of unsubscribe links: a link from received mail
// must never steer the system to this machine, the local network or other non-public
// address space. One resolver seam serves the vetting and the validating proxy.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "unsubscribe/web_url.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::unsub {

using IpAddress = boost::asio::ip::address;

// True when the address must not be contacted.
bool is_blocked_unsubscribe_ip(const IpAddress& a);

struct VettedUnsubscribeUrl {
  WebUrl url;
  std::string host;
  std::vector<IpAddress> addresses;  // resolver order; every one public
  std::uint16_t port = 0;            // 80 or 443
};

Task<Result<VettedUnsubscribeUrl>> vet_unsubscribe_url(std::string url);

// The system resolver on the blocking pool: addresses in the resolver's order, or its error.
Task<Result<std::vector<IpAddress>>> resolve_host_addresses(std::string host, std::uint16_t port);

// Where a connection to a vetted (address, port) really goes: itself, or with the test hooks
// the loopback port mapped to it. Errors when the test hooks are installed and it is unmapped.
struct DialTarget {
  IpAddress address;
  std::uint16_t port = 0;
};
Result<DialTarget> dial_target(const IpAddress& a, std::uint16_t port);

#ifdef TOVRAND_TEST_HOOKS
// Tests only: a resolver in place of the system's, and a map from "public" (address, port)
// to a loopback port. While installed, every dial must be mapped. The address test still
// runs on the resolver's answer; nothing else reaches these hooks.
using FakeResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
void set_test_resolver(FakeResolver r);
void set_test_address_map(std::vector<std::pair<std::pair<IpAddress, std::uint16_t>, std::uint16_t>> map);
void clear_test_hooks();
#endif

}  // namespace tovrand::unsub
