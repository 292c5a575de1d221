#pragma once
// The connect flow of one ConnectVpn request: pick the gateway, let it through
// the kill switch, trade a fresh public key for the gateway's WireGuard
// configuration, bring the tunnel up, switch the kill switch to its connected
// policy, set the tunnel DNS, then learn the external address through the
// tunnel. Every failure rolls back to Disconnected; once the kill switch
// changed, the blocked policy is put back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "api/gateway_client.hpp"
#include "daemon/app/probe.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/vpn/endpoint_resolution.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"

namespace qorvane::clientd::app {

// How long after its start a connect may wait for a token refresh on the
// wire before its change of the routes (the narrowing to the WireGuard
// endpoint and the tunnel), so that the change cuts no refresh. Past it the
// connect fails, rolled back, rather than cut the refresh: it answers within
// 20 s. Its policy before that waits for nothing: every policy admits the
// daemon's own connections.
inline constexpr std::chrono::milliseconds CONNECT_REFRESH_WAIT{15000};

struct ConnectOptions {
  std::chrono::milliseconds refresh_wait = CONNECT_REFRESH_WAIT;
  vpn::Resolver resolver = vpn::system_resolver();
  ProbeOps probe = ProbeOps::real();
  // The remote ConnectVpn call; empty: GatewayClient::connect_vpn.
  std::function<boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>>(
      const api::GatewayClient& client, gateway::v1::ConnectVpnRequest request, std::string access_token)>
      connect_call;
};

// What the connect flow takes from the gateway's ConnectVpn reply.
struct GatewayAssignment {
  vpn::Ipv4Address assigned_ip;
  std::vector<std::uint8_t> gateway_public_key;
  std::string endpoint_host;
  std::uint16_t endpoint_port = 0;  // the low 16 bits of the reply's port
};
// "No WireGuard config in response", "Invalid IP address length" (not 4 octets).
common::Result<GatewayAssignment> read_gateway_assignment(const gateway::v1::ConnectVpnResponse& reply);

// `server_id` as received: empty (the configured gateways), an address
// (normalised, used as the gateway's API address) or a gateway identifier
// (looked up in the provider's gateway list).
// (No default argument: GCC 12 mishandles a defaulted class-type argument of a
// coroutine that is destroyed while suspended.)
boost::asio::awaitable<common::Result<client::v1::ConnectVpnResponse>> establish_connection(ServiceState& state,
                                                                                            std::string server_id);
boost::asio::awaitable<common::Result<client::v1::ConnectVpnResponse>> establish_connection(
    ServiceState& state, std::string server_id, ConnectOptions options);

}  // namespace qorvane::clientd::app
