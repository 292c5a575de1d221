#pragma once
// Client of qorvane.disco.v1.DiscoService. The provider's gateway discovery service: the server list.
// Every call follows the one unary procedure of the gRPC layer and ends with
// the response (message and metadata) or a status.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::disco::v1 {

inline constexpr std::string_view kDiscoServiceName = "qorvane.disco.v1.DiscoService";

// Cheap to copy; copies share the channel.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class DiscoServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit DiscoServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  // ListGateways.
  Result<ListGatewaysResponse> list_gateways(rpc::Request<ListGatewaysRequest> request);
  Result<ListGatewaysResponse> list_gateways(ListGatewaysRequest message) {
    return list_gateways(rpc::Request<ListGatewaysRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::disco::v1
