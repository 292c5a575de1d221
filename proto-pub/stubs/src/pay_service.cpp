/*
 * Client stub for the payment service: get_active_subscription sends its request as one unary call
 * on the channel and returns the result.
 */
#include "qorvane/stubs/pay_service.hpp"

#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::pay::v1 {

PayServiceClient::Result<GetActiveSubscriptionResponse> PayServiceClient::get_active_subscription(
    rpc::Request<GetActiveSubscriptionRequest> request) {
  return stubs::unary_call<GetActiveSubscriptionResponse>(
      channel_, "/qorvane.pay.v1.PayService/GetActiveSubscription", std::move(request));
}

}  // namespace qorvane::pay::v1
