#pragma once
// Name resolution for the connection steps: gateway API addresses to the
// firewall exceptions of the kill switch, and the WireGuard endpoint host to
// one address. Lookups go through a Resolver, the system's by default.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/killswitch/bypass_endpoint.hpp"
#include "qorvane/client_common/endpoints.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::vpn {

using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;

// Looks `host` up for `port`: every address in the resolver's order, or the resolver's error.
using Resolver = std::function<common::Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// The system resolver (blocking).
Resolver system_resolver();

// Each address's host at `port_override`, else at its own port (80 for
// "http" without one, else 443): its IPv4 addresses, in resolver order.
common::Result<std::vector<BypassEndpoint>> resolve_gateway_endpoints(const std::vector<client_common::GatewayAddress>& addresses,
                                                                       std::optional<std::uint16_t> port_override,
                                                                       BypassProtocol protocol,
                                                                       const Resolver& resolver = system_resolver());

// resolve_gateway_endpoints over `addresses` at their own ports over TCP.
common::Result<std::vector<BypassEndpoint>> resolve_gateway_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                                                    const Resolver& resolver = system_resolver());

// An address literal as it is; a name looked up, first result of either family.
common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port,
                                                const Resolver& resolver = system_resolver());

}  // namespace qorvane::clientd::vpn
