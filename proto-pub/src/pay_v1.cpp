// Field tables of the subscription protocol, package qorvane.pay.v1.

#include "qorvane/proto/pay_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace pay_v1 = qorvane::pay::v1;

template <>
struct Schema<pay_v1::GetActiveSubscriptionRequest> {
  // Empty request: no fields and no Self alias.
  static constexpr std::string_view name = "GetActiveSubscriptionRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<pay_v1::GetActiveSubscriptionResponse> {
  using Self = pay_v1::GetActiveSubscriptionResponse;
  static constexpr std::string_view name = "GetActiveSubscriptionResponse";
  // Eight fields numbered 1 to 8 with no gaps, listed in number order.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, has_subscription),
      QV_FIELD(2, subscription_id),
      QV_FIELD(3, variant_id),
      QV_FIELD(4, provider),
      QV_FIELD(5, status),
      QV_FIELD(6, current_period_end),
      QV_FIELD(7, is_recurring),
      QV_FIELD(8, variant_name),
  };
};

}  // namespace qorvane::proto::detail

// One definition line for each of the two message types with a Schema above.
QV_PROTO_DEFINE_MESSAGE(qorvane::pay::v1::GetActiveSubscriptionRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::pay::v1::GetActiveSubscriptionResponse)
