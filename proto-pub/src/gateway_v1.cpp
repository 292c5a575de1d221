// Field tables of the gateway protocol, package qorvane.gateway.v1.

#include "qorvane/proto/gateway_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace gateway_v1 = qorvane::gateway::v1;

// Each specialization gives a message type its name string and a tuple of QV_FIELD entries, each
// pairing a field number with a member of Self.
template <>
struct Schema<gateway_v1::ConnectVpnRequest> {
  using Self = gateway_v1::ConnectVpnRequest;
  // The name string holds the bare message name, without the package prefix.
  static constexpr std::string_view name = "ConnectVpnRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, public_key),
  };
};

template <>
struct Schema<gateway_v1::WireGuardConfig> {
  using Self = gateway_v1::WireGuardConfig;
  static constexpr std::string_view name = "WireGuardConfig";
  // Field numbers need not be consecutive: number 2 is not used in this table.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, address),
      QV_FIELD(3, pubkey),
      QV_FIELD(4, endpoint_address),
      QV_FIELD(5, endpoint_port),
  };
};

template <>
struct Schema<gateway_v1::ConnectVpnResponse> {
  using Self = gateway_v1::ConnectVpnResponse;
  static constexpr std::string_view name = "ConnectVpnResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, wg_config),
  };
};

// No Self alias here, since the empty field tuple names no member.
template <>
struct Schema<gateway_v1::GetMyIpRequest> {
  static constexpr std::string_view name = "GetMyIpRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<gateway_v1::GetMyIpResponse> {
  using Self = gateway_v1::GetMyIpResponse;
  static constexpr std::string_view name = "GetMyIpResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, ip),
  };
};

}  // namespace qorvane::proto::detail

// One definition line for each of the five message types given a Schema above.
QV_PROTO_DEFINE_MESSAGE(qorvane::gateway::v1::ConnectVpnRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::gateway::v1::WireGuardConfig)
QV_PROTO_DEFINE_MESSAGE(qorvane::gateway::v1::ConnectVpnResponse)
QV_PROTO_DEFINE_MESSAGE(qorvane::gateway::v1::GetMyIpRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::gateway::v1::GetMyIpResponse)
