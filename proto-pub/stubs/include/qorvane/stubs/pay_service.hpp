#pragma once
// Client of qorvane.pay.v1.PayService. The provider's subscription service.
// Every call follows the one unary procedure of the gRPC layer and ends with
// the response (message and metadata) or a status.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "qorvane/proto/pay_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::pay::v1 {

inline constexpr std::string_view kPayServiceName = "qorvane.pay.v1.PayService";

// Cheap to copy; copies share the channel.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class PayServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit PayServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  // GetActiveSubscription.
  Result<GetActiveSubscriptionResponse> get_active_subscription(rpc::Request<GetActiveSubscriptionRequest> request);
  Result<GetActiveSubscriptionResponse> get_active_subscription(GetActiveSubscriptionRequest message) {
    return get_active_subscription(rpc::Request<GetActiveSubscriptionRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::pay::v1
