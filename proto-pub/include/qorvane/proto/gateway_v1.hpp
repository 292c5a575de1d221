#pragma once
// Messages of the provider's gateway protocol, package qorvane.gateway.v1:
// VPN connection set-up and the public-address lookup. Plain records, fields
// in field-number order; the codec operations (encoded_len, encode, decode)
// are declared at the bottom. Never logged, so no debug text.

#include <cstdint>
#include <optional>
#include <string>

#include "qorvane/proto/codec.hpp"

namespace qorvane::gateway::v1 {

struct ConnectVpnRequest {
  proto::Bytes public_key;  // the client's WireGuard public key, 32 bytes
  bool operator==(const ConnectVpnRequest&) const = default;
};

// Field 2 is not used; it is skipped like any unknown field.
struct WireGuardConfig {
  proto::Bytes address;  // assigned tunnel address, raw octets in network order
  proto::Bytes pubkey;
  std::string endpoint_address;
  std::uint32_t endpoint_port = 0;
  bool operator==(const WireGuardConfig&) const = default;
};

struct ConnectVpnResponse {
  std::optional<WireGuardConfig> wg_config;
  bool operator==(const ConnectVpnResponse&) const = default;
};

struct GetMyIpRequest {
  bool operator==(const GetMyIpRequest&) const = default;
};

struct GetMyIpResponse {
  std::string ip;
  bool operator==(const GetMyIpResponse&) const = default;
};

}  // namespace qorvane::gateway::v1

QV_PROTO_DECLARE_MESSAGE(qorvane::gateway::v1::ConnectVpnRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::gateway::v1::WireGuardConfig)
QV_PROTO_DECLARE_MESSAGE(qorvane::gateway::v1::ConnectVpnResponse)
QV_PROTO_DECLARE_MESSAGE(qorvane::gateway::v1::GetMyIpRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::gateway::v1::GetMyIpResponse)
