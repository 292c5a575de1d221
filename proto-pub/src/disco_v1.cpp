// Field tables of the gateway discovery protocol, package qorvane.disco.v1.

#include "qorvane/proto/disco_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace disco_v1 = qorvane::disco::v1;

// Same table rules as the client package: ascending numbers below 2^29, and member names become
// the field names in decode error levels.
template <>
struct Schema<disco_v1::ListGatewaysRequest> {
  using Self = disco_v1::ListGatewaysRequest;
  static constexpr std::string_view name = "ListGatewaysRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, region),
      QV_FIELD(2, min_capacity),
  };
};

template <>
struct Schema<disco_v1::GatewaySummary> {
  using Self = disco_v1::GatewaySummary;
  static constexpr std::string_view name = "GatewaySummary";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, gateway_id),
      QV_FIELD(2, region),
      QV_FIELD(3, capacity),
      QV_FIELD(4, status),
      QV_FIELD(5, public_api_address),
  };
};

template <>
struct Schema<disco_v1::ListGatewaysResponse> {
  using Self = disco_v1::ListGatewaysResponse;
  static constexpr std::string_view name = "ListGatewaysResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, gateways),
  };
};

}  // namespace qorvane::proto::detail

// The plain QV_PROTO_DEFINE_MESSAGE gives these three encoded_len, encode and decode only. Their
// debug templates, the only users of EnumNames, are not instantiated here.
QV_PROTO_DEFINE_MESSAGE(qorvane::disco::v1::ListGatewaysRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::disco::v1::GatewaySummary)
QV_PROTO_DEFINE_MESSAGE(qorvane::disco::v1::ListGatewaysResponse)
