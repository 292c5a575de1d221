#pragma once
// The start-up steps that build the connection manager and the network
// protection, and the backend the local handlers call, in one place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/killswitch/bypass_endpoint.hpp"
#include "daemon/killswitch/firewall_policy.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "qorvane/client_common/endpoints.hpp"
#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/platform/backend.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qorvane::clientd::vpn {
class VpnManager;
}
namespace qorvane::clientd::adapters::dns {
class DnsAdapter;
}
namespace qorvane::clientd::adapters::wg {
class WireGuardAdapter;
}
namespace qorvane::clientd::grpc {
class Backend;
}
namespace qorvane::clientd::api {
class GatewayAddressBook;
class DnsResolver;
}

namespace qorvane::clientd::app {

struct ServiceState;

// The WireGuard adapter of "qorvane0".
std::shared_ptr<adapters::wg::WireGuardAdapter> build_wireguard_adapter();

// Start-up: what an earlier run that ended while connected left of our
// tunnel, its DNS setting first (while the interface still exists), then the
// interface itself, then the routes it added (the endpoint's stays after its
// tunnel is gone). Failures are logged; start-up goes on.
boost::asio::awaitable<void> clear_leftover_tunnel(adapters::wg::WireGuardAdapter& wireguard,
                                                   adapters::dns::DnsAdapter& dns);

// The VPN manager around `wireguard`.
std::shared_ptr<vpn::VpnManager> build_vpn_manager(std::shared_ptr<adapters::wg::WireGuardAdapter> wireguard);

// The backend the platform setting QORVANE_PLATFORM_BACKEND names, or an error.
common::Result<platform::Backend> platform_backend();

// The daemon's own firewall mark (the platform setting
// QORVANE_PLATFORM_SOCKET_MARK), once at start before any thread: on the
// Linux backend its provider sockets carry it and every table admits them
// (at the ports of `config`'s gateway addresses); the stand-ins mark
// nothing. A value that names no mark (or an unknown backend) is an error.
common::Status set_up_own_traffic(const common::config::ClientdConfig& config);

// The firewall engine, as the kill switch's adapter; on the Linux backend its
// commits are enforced as an nftables table, rendered once here.
common::Result<std::unique_ptr<killswitch::FirewallAdapter>> open_firewall();

// The daemon's own lookups on `executor`: marked queries to the system's
// resolvers (a local stub's upstream servers where they can be read), read
// again before each lookup; a changed list is admitted into the table in
// force before the first query to it.
std::shared_ptr<api::DnsResolver> build_dns_resolver(boost::asio::any_io_executor executor);

// The address book of the gateway's host names (`addresses`), kept beside
// settings.json in gateway-addresses.json, looking names up with `resolver`
// (its lookups end at the book's stop).
std::shared_ptr<api::GatewayAddressBook> open_address_book(const std::vector<client_common::GatewayAddress>& addresses,
                                                           std::shared_ptr<api::DnsResolver> resolver);

// How long a start or a change to a blocking policy waits for the lookups below.
inline constexpr std::chrono::milliseconds kLookUpBeforeBlocking{1500};

// What a lookup before blocking found of each name it looked up: (name, the
// outcome as a log line tells it).
using LookupsBeforeBlocking = std::vector<std::pair<std::string, std::string>>;

// At start-up, in the early-boot one-shot (under its table) and when the
// kill switch is turned on: looks up each gateway host name that has no
// proved address in `book` (through the table: the queries carry the
// daemon's mark) and offers their answers to `book` (replacing what was
// offered before), also an answer that comes after `limit`; waits for them
// at most `limit` (a slow resolver's answer is offered when it comes). An answer counts once it
// has been offered and the book's observer told (the kill switch's bypass
// then holds it), so that the policy that follows lets it through.
boost::asio::awaitable<LookupsBeforeBlocking> look_up_before_blocking(
    const std::vector<client_common::GatewayAddress>& addresses, std::shared_ptr<api::GatewayAddressBook> book,
    std::chrono::milliseconds limit);

// The gateway API endpoints the kill switch lets through while no tunnel is
// up, without a lookup: address literals and the candidates of `book`
// (kept, or offered by a lookup before a blocking policy).
std::vector<killswitch::BypassEndpoint> resolve_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                                       const api::GatewayAddressBook& book);

// Under a blocking policy that lets no gateway address through: one warning
// naming each gateway name, what was tried (`tried`) and the way out.
void warn_if_nothing_passable(const std::vector<client_common::GatewayAddress>& addresses,
                              const api::GatewayAddressBook& book, const LookupsBeforeBlocking& tried);

// From now on every change of the addresses kept for the gateway's host
// names replaces the kill switch's bypass.
void follow_gateway_addresses(api::GatewayAddressBook& book, std::vector<client_common::GatewayAddress> addresses,
                              std::shared_ptr<killswitch::KillSwitch> kill_switch, std::shared_ptr<vpn::VpnManager> vpn);

// The kill switch, configured for the current VPN state with `choice`. A
// failure to configure it is logged at error; the daemon starts anyway.
std::shared_ptr<killswitch::KillSwitch> build_kill_switch(std::vector<killswitch::BypassEndpoint> bypass,
                                                          std::unique_ptr<killswitch::FirewallAdapter> firewall,
                                                          killswitch::KillSwitchChoice choice,
                                                          const std::shared_ptr<vpn::VpnManager>& vpn);

// The tunnel DNS adapter (netsh).
std::unique_ptr<adapters::dns::DnsAdapter> build_dns_adapter(boost::asio::thread_pool* blocking);

// The connect flow's own refusals ("Already connected or connecting",
// "Invalid server ID", "Unknown gateway ID: {id}") with their ConnectRefusal
// kind attached; any other error unchanged.
common::Error classify_connect_failure(common::Error error);

// The handlers' backend over the service state.
std::shared_ptr<grpc::Backend> build_backend(std::shared_ptr<ServiceState> state);

}  // namespace qorvane::clientd::app
