#pragma once
// Messages of the provider's gateway discovery protocol, package
// qorvane.disco.v1: the server list. Plain records, fields in field-number
// order; the codec operations (encoded_len, encode, decode) are declared at
// the bottom. Never logged, so no debug text.

#include <cstdint>
#include <string>
#include <vector>

#include "qorvane/proto/codec.hpp"

namespace qorvane::disco::v1 {

struct ListGatewaysRequest {
  std::string region;             // empty: all regions
  std::uint32_t min_capacity = 0;  // 0: no lower bound
  bool operator==(const ListGatewaysRequest&) const = default;
};

// Note the field numbers: capacity is 3 and status 4, the reverse of the
// local Server record.
struct GatewaySummary {
  std::string gateway_id;
  std::string region;
  std::uint32_t capacity = 0;
  std::string status;
  std::string public_api_address;
  bool operator==(const GatewaySummary&) const = default;
};

struct ListGatewaysResponse {
  std::vector<GatewaySummary> gateways;
  bool operator==(const ListGatewaysResponse&) const = default;
};

}  // namespace qorvane::disco::v1

QV_PROTO_DECLARE_MESSAGE(qorvane::disco::v1::ListGatewaysRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::disco::v1::GatewaySummary)
QV_PROTO_DECLARE_MESSAGE(qorvane::disco::v1::ListGatewaysResponse)
