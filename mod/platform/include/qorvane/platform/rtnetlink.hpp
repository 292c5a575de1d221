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

// Routes live in the main table. `protocol` is the route's origin
// (`rtm_protocol`, names in /etc/iproute2/rt_protos): a value of one's own
// marks the routes one adds, so that a later run can find those an earlier
// one left behind.
struct Route {
  Address destination;
  unsigned prefix_length = 0;
  std::optional<Address> gateway;
  unsigned oif = 0;
  std::uint8_t protocol = 4;  // RTPROT_STATIC
};
// Fails when a route to the same destination and prefix exists already.
Outcome add_route(const Route& route);
// Adds the route, or puts it in the place of the one to the same destination and prefix.
Outcome replace_route(const Route& route);
// Deletes the route; one of another protocol is left alone ("No such process").
Outcome delete_route(const Route& route);
// Deletes every route of the main table, IPv4 and IPv6, whose protocol is
// `protocol`; how many it deleted, or why it could not list or delete them.
struct Removed {
  std::size_t count = 0;
  Outcome error;
};
Removed delete_routes_of_protocol(std::uint8_t protocol);

// The route the kernel would take to `destination` now: its gateway and interface.
struct Path {
  std::optional<Address> gateway;
  unsigned oif = 0;
};
std::optional<Path> route_to(const Address& destination, std::string* error);

}  // namespace qorvane::platform::rtnl
