/*
 * Client stubs for the gateway service: connect_vpn and get_my_ip each move their request,
 * metadata included, into one unary call on the channel at a fixed path and return the typed
 * response or error status.
 */
#include "qorvane/stubs/gateway_service.hpp"

#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::gateway::v1 {

GatewayServiceClient::Result<ConnectVpnResponse> GatewayServiceClient::connect_vpn(
    rpc::Request<ConnectVpnRequest> request) {
  return stubs::unary_call<ConnectVpnResponse>(channel_, "/qorvane.gateway.v1.GatewayService/ConnectVpn",
                                               std::move(request));
}

GatewayServiceClient::Result<GetMyIpResponse> GatewayServiceClient::get_my_ip(rpc::Request<GetMyIpRequest> request) {
  return stubs::unary_call<GetMyIpResponse>(channel_, "/qorvane.gateway.v1.GatewayService/GetMyIp",
                                            std::move(request));
}

}  // namespace qorvane::gateway::v1
