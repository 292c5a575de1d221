#pragma once
// Name resolution for the connection steps: gateway API addresses to the
// firewall exceptions of the kill switch, and the WireGuard endpoint host to
// one address. The daemon's own lookups go through the address book's
// resolver (asynchronous, marked queries); a Resolver here is a synchronous
// view of what is known or was looked up, the system's lookup only where no
// book is given.

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// A host name's candidates in `book` (kept and offered addresses) without a
// lookup; `lookup` only for a name with none. An address literal is passed
// to `lookup` as it is. No book: `lookup` itself.
Resolver known_first(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup = system_resolver());

// `lookup` first; when it fails or finds nothing, a host name's candidates in
// `book` (logged at warn); with none, the lookup's error, saying that none
// are kept. Nothing is kept here.
Resolver lookup_first(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup = system_resolver());

// The bypass of each address that resolves (IPv4, at its own port over TCP);
// `failures` holds the error of each address that does not.
struct AvailableBypass {
  std::vector<BypassEndpoint> endpoints;
  std::vector<common::Error> failures;
};
AvailableBypass resolve_available_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                         const Resolver& resolver = system_resolver());

// The bypass from what is known without a lookup: address literals and the
// candidates `book` holds (at most GatewayAddressBook::kMaxAddresses IPv4
// addresses each); a host name with none adds nothing, and its failure says so.
AvailableBypass known_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                             const api::GatewayAddressBook& book);
std::vector<BypassEndpoint> kept_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                        const api::GatewayAddressBook& book);

// An address literal as it is; a name looked up: its first IPv4 address, or
// with none its first address (an IPv6 endpoint, which the kill switch refuses).
common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port,
                                                const Resolver& resolver = system_resolver());

// The connect flow's resolver of the gateway addresses it lets through: as
// known_first, but a host name with no candidates is looked up beforehand
// (`book`'s look_up, on the daemon's event loop), waited for at most
// `book`'s lookup limit on the calling coroutine's executor, and ended at
// once when the daemon stops; its failure names the name. No book: `lookup`
// in place.
boost::asio::awaitable<Resolver> known_or_looked_up(std::shared_ptr<api::GatewayAddressBook> book,
                                                    std::vector<client_common::GatewayAddress> addresses,
                                                    Resolver lookup);

// How long an endpoint name's lookup may take before its kept address is
// taken instead, while the kill switch does not block.
inline constexpr std::chrono::milliseconds kKeptEndpointGrace{250};

// The WireGuard endpoint's address, as resolve_peer_endpoint gives it, with
// no thread ever blocked on a lookup: the name is looked up (`book`'s
// look_up, on the daemon's event loop, through the kill switch's table);
// with addresses kept for `host`, those are taken when it has not answered
// within kKeptEndpointGrace (or failed); with none kept, its answer is
// waited for at most `book`'s lookup limit. No book: `lookup` in place.
boost::asio::awaitable<common::Result<IpAddress>> find_peer_endpoint(std::shared_ptr<api::GatewayAddressBook> book,
                                                                     std::string host, std::uint16_t port,
                                                                     Resolver lookup);

}  // namespace qorvane::clientd::vpn
