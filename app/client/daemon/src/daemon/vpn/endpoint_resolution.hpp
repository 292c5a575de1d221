#pragma once
// Name resolution for the connection steps: gateway API addresses to the
// firewall exceptions of the kill switch, and the WireGuard endpoint host to
// one address. Lookups go through a Resolver, the system's by default.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/killswitch/bypass_endpoint.hpp"
#include "qorvane/client_common/endpoints.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::api {
class GatewayAddressBook;
}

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

// `lookup` through `book`: a host name's addresses are kept when the lookup
// succeeds and used when it fails; an address literal is passed to `lookup`
// as it is. No book: `lookup` itself.
Resolver keeping_addresses(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup = system_resolver());

// The bypass of each address that resolves (IPv4, at its own port over TCP);
// `failures` holds the error of each address that does not.
struct AvailableBypass {
  std::vector<BypassEndpoint> endpoints;
  std::vector<common::Error> failures;
};
AvailableBypass resolve_available_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                         const Resolver& resolver = system_resolver());

// The bypass from what is known without a lookup: address literals and the
// addresses `book` keeps; a host name with none kept adds nothing.
std::vector<BypassEndpoint> kept_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                        const api::GatewayAddressBook& book);

// An address literal as it is; a name looked up, first result of either family.
common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port,
                                                const Resolver& resolver = system_resolver());

}  // namespace qorvane::clientd::vpn
