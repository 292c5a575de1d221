/*
 * Client stub for the discovery service: list_gateways moves its request into one unary call on
 * the channel and returns the typed response or error status.
 */
#include "qorvane/stubs/disco_service.hpp"

#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::disco::v1 {

DiscoServiceClient::Result<ListGatewaysResponse> DiscoServiceClient::list_gateways(
    rpc::Request<ListGatewaysRequest> request) {
  return stubs::unary_call<ListGatewaysResponse>(channel_, "/qorvane.disco.v1.DiscoService/ListGateways",
                                                 std::move(request));
}

}  // namespace qorvane::disco::v1
