#pragma once
// Interface addresses, link state and routes through rtnetlink, in the
// calling thread's network namespace. Every call is one request with an
// acknowledgement; failures come back as texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorvane::platform::rtnl {

// An address in network order: 4 bytes (IPv4) or 16 (IPv6).
using Address = std::vector<std::uint8_t>;

// Failure texts; none on success.
using Outcome = std::optional<std::string>;

Outcome add_address(unsigned ifindex, const Address& address, unsigned prefix_length);
Outcome set_link_up(unsigned ifindex, std::optional<std::uint32_t> mtu);

struct Route {
  Address destination;
  unsigned prefix_length = 0;
  std::optional<Address> gateway;
  unsigned oif = 0;
};
Outcome add_route(const Route& route);
Outcome delete_route(const Route& route);

// The route the kernel would take to `destination` now: its gateway and interface.
struct Path {
  std::optional<Address> gateway;
  unsigned oif = 0;
};
std::optional<Path> route_to(const Address& destination, std::string* error);

}  // namespace qorvane::platform::rtnl
