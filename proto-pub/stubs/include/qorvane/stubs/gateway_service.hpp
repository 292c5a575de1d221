#pragma once
// Client of qorvane.gateway.v1.GatewayService. The provider's gateway service: VPN connection set-up and public-address
// lookup. Every call follows the one unary procedure of the gRPC layer and ends with the response (message and
// metadata) or a status.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::gateway::v1 {

inline constexpr std::string_view kGatewayServiceName = "qorvane.gateway.v1.GatewayService";

// Cheap to copy; copies share the channel.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class GatewayServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit GatewayServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  // ConnectVpn.
  Result<ConnectVpnResponse> connect_vpn(rpc::Request<ConnectVpnRequest> request);
  Result<ConnectVpnResponse> connect_vpn(ConnectVpnRequest message) {
    return connect_vpn(rpc::Request<ConnectVpnRequest>{std::move(message), {}, {}});
  }

  // GetMyIp.
  Result<GetMyIpResponse> get_my_ip(rpc::Request<GetMyIpRequest> request);
  Result<GetMyIpResponse> get_my_ip(GetMyIpRequest message) {
    return get_my_ip(rpc::Request<GetMyIpRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::gateway::v1
