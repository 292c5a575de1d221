#pragma once
// Messages of the provider's subscription protocol, package qorvane.pay.v1.
// Plain records; the codec operations (encoded_len, encode, decode) are
// declared at the bottom. Never logged, so no debug text.

#include <cstdint>
#include <string>

#include "qorvane/proto/codec.hpp"

namespace qorvane::pay::v1 {

struct GetActiveSubscriptionRequest {
  bool operator==(const GetActiveSubscriptionRequest&) const = default;
};

struct GetActiveSubscriptionResponse {
  bool has_subscription = false;
  std::string subscription_id;
  std::string variant_id;
  std::string provider;
  std::string status;
  std::int64_t current_period_end = 0;
  bool is_recurring = false;
  std::string variant_name;
  bool operator==(const GetActiveSubscriptionResponse&) const = default;
};

}  // namespace qorvane::pay::v1

QV_PROTO_DECLARE_MESSAGE(qorvane::pay::v1::GetActiveSubscriptionRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::pay::v1::GetActiveSubscriptionResponse)
