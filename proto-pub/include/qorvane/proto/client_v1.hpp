/*
 * Declares the records of the local control protocol as plain aggregates with defaulted equality:
 * one request and one response per method, plus the nested ConnectionStatus and Server. The codec
 * accepts a record only after the macros at the end mark it as a logged message and declare its
 * extern templates. Every record here therefore needs a matching line there. The defaulted
 * equality is what the decode fuzz target uses to compare a message with its re-decoded form.
 */
#pragma once
// Messages of the local control protocol, package qorvane.client.v1: the
// requests and responses of the ten ClientService methods and the nested
// records they carry. Plain records, fields in field-number order; the codec
// operations (encoded_len, encode, decode, debug_text) are declared at the
// bottom, in namespace qorvane::proto.
//
// Strings hold UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/proto/codec.hpp"

namespace qorvane::client::v1 {

// The VPN state. Any 32-bit value is kept as it is, also one without a name.
enum class ConnectionState : std::int32_t {
  // Unspecified is the value held by a default-constructed ConnectionStatus.
  Unspecified = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
};

// StatusResponse holds this optionally, so an absent connection differs from one whose fields are
// all at their defaults.
struct ConnectionStatus {
  ConnectionState state = ConnectionState::Unspecified;
  std::string server_id;
  std::string assigned_ip;
  std::string external_ip;
  bool operator==(const ConnectionStatus&) const = default;
};

// Here status comes before capacity, while the provider's GatewaySummary numbers them the other
// way round.
struct Server {
  std::string id;
  std::string region;
  std::string status;
  std::uint32_t capacity = 0;
  std::string public_api_address;
  bool operator==(const Server&) const = default;
};

// Records without fields still need operator== so that the generic round trip can compare them;
// any two instances are equal.
struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};

struct StatusResponse {
  bool running = false;
  std::string version;
  std::int64_t uptime_seconds = 0;
  // nullopt stands for an absent submessage field, not for an empty record.
  std::optional<ConnectionStatus> connection;
  bool operator==(const StatusResponse&) const = default;
};

// Unlike the provider's auth LoginRequest, this one carries only the user name and the password.
struct LoginRequest {
  std::string username;
  std::string password;  // never part of the debug text
  bool operator==(const LoginRequest&) const = default;
};

struct LoginResponse {
  // Only the two expiry times are returned, not the tokens themselves.
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  bool operator==(const LoginResponse&) const = default;
};

struct LogoutRequest {
  bool operator==(const LogoutRequest&) const = default;
};

struct LogoutResponse {
  bool operator==(const LogoutResponse&) const = default;
};

struct GetAuthStatusRequest {
  bool operator==(const GetAuthStatusRequest&) const = default;
};

struct GetAuthStatusResponse {
  bool is_logged_in = false;
  std::string username;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  bool operator==(const GetAuthStatusResponse&) const = default;
};

struct GetAccountInfoRequest {
  bool operator==(const GetAccountInfoRequest&) const = default;
};

struct GetAccountInfoResponse {
  std::string email;
  std::string display_name;
  std::string subscription_plan;
  std::string subscription_status;
  std::int64_t subscription_renews_at = 0;
  bool subscription_is_recurring = false;
  bool operator==(const GetAccountInfoResponse&) const = default;
};

struct GetKillSwitchStatusRequest {
  bool operator==(const GetKillSwitchStatusRequest&) const = default;
};

struct GetKillSwitchStatusResponse {
  bool enabled = false;
  bool allow_lan = false;
  bool operator==(const GetKillSwitchStatusResponse&) const = default;
};

struct ListServersRequest {
  std::string region;
  bool operator==(const ListServersRequest&) const = default;
};

struct ListServersResponse {
  std::vector<Server> servers;
  bool operator==(const ListServersResponse&) const = default;
};

struct ConnectVpnRequest {
  std::string server_id;
  bool operator==(const ConnectVpnRequest&) const = default;
};

// Returns the chosen server with its two addresses, the same three strings that ConnectionStatus
// carries.
struct ConnectVpnResponse {
  std::string server_id;
  std::string assigned_ip;
  std::string external_ip;
  bool operator==(const ConnectVpnResponse&) const = default;
};

struct DisconnectVpnRequest {
  bool operator==(const DisconnectVpnRequest&) const = default;
};

struct DisconnectVpnResponse {
  bool operator==(const DisconnectVpnResponse&) const = default;
};

struct SetKillSwitchRequest {
  bool enabled = false;
  bool allow_lan = false;
  bool operator==(const SetKillSwitchRequest&) const = default;
};

// The response carries the same two flags as the request.
struct SetKillSwitchResponse {
  bool enabled = false;
  bool allow_lan = false;
  bool operator==(const SetKillSwitchResponse&) const = default;
};

}  // namespace qorvane::client::v1

// Each line adds the is_message and is_logged_message specialisations and extern declarations of
// the five codec operations. A record left out here cannot be passed to encode, decode or
// debug_text.
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::ConnectionStatus)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::Server)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::StatusRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::StatusResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::LoginRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::LoginResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::LogoutRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::LogoutResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetAuthStatusRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetAuthStatusResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetAccountInfoRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetAccountInfoResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetKillSwitchStatusRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::GetKillSwitchStatusResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::ListServersRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::ListServersResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::ConnectVpnRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::ConnectVpnResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::DisconnectVpnRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::DisconnectVpnResponse)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::SetKillSwitchRequest)
QV_PROTO_DECLARE_LOGGED_MESSAGE(qorvane::client::v1::SetKillSwitchResponse)
