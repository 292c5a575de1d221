// Field tables of the local control protocol, package qorvane.client.v1.

#include "qorvane/proto/client_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace client_v1 = qorvane::client::v1;

// Debug names of ConnectionState, indexed by value. append_debug_value prints the name only for
// values 0 to 3. Any other value, negative or 4 and up, is printed as its number. The wire form
// never uses this table.
template <>
struct EnumNames<client_v1::ConnectionState> {
  // The array size is the bound checked before indexing. A value added to the enumeration without
  // a name here prints as a number and does not overrun.
  static constexpr std::array<std::string_view, 4> names = {"Unspecified", "Disconnected",
                                                            "Connecting", "Connected"};
};

// Each QV_FIELD expands to field(number, "member", &Self::member), so the member's own name is
// what debug text and decode error levels show. Numbers must ascend and stay below 2^29, or the
// static_assert in merge_fields stops the build.
template <>
struct Schema<client_v1::ConnectionStatus> {
  using Self = client_v1::ConnectionStatus;
  // Opens the debug text ("ConnectionStatus { state: ..., server_id: ... }") and names this level
  // when a decode failure unwinds through it.
  static constexpr std::string_view name = "ConnectionStatus";
  // Decoding offers each wire key to these descriptors in turn and skips numbers not listed.
  // Encoding writes them in this order and leaves out any field still at its default value (false,
  // zero, empty or absent).
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, state),
      QV_FIELD(2, server_id),
      QV_FIELD(3, assigned_ip),
      QV_FIELD(4, external_ip),
  };
};

template <>
struct Schema<client_v1::Server> {
  using Self = client_v1::Server;
  static constexpr std::string_view name = "Server";
  // Each member's wire form (varint, length-delimited, nested message or list) follows from its
  // C++ type in the record, not from anything written in this table.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, id),
      QV_FIELD(2, region),
      QV_FIELD(3, status),
      QV_FIELD(4, capacity),
      QV_FIELD(5, public_api_address),
  };
};

// A message without fields needs no Self alias. With an empty tuple its encoded length is 0, its
// debug text is just "StatusRequest", and decoding skips every field it finds.
template <>
struct Schema<client_v1::StatusRequest> {
  static constexpr std::string_view name = "StatusRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::StatusResponse> {
  using Self = client_v1::StatusResponse;
  static constexpr std::string_view name = "StatusResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, running),
      QV_FIELD(2, version),
      QV_FIELD(3, uptime_seconds),
      QV_FIELD(4, connection),
  };
};

// The redacted flag changes only the debug text, where password prints as "***" in quotes; encode
// and decode carry the real value. redacted_field accepts only a std::string member.
template <>
struct Schema<client_v1::LoginRequest> {
  using Self = client_v1::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, username),
      QV_REDACTED_FIELD(2, password),
  };
};

template <>
struct Schema<client_v1::LoginResponse> {
  using Self = client_v1::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, access_expires_at),
      QV_FIELD(2, refresh_expires_at),
  };
};

template <>
struct Schema<client_v1::LogoutRequest> {
  static constexpr std::string_view name = "LogoutRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::LogoutResponse> {
  static constexpr std::string_view name = "LogoutResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::GetAuthStatusRequest> {
  static constexpr std::string_view name = "GetAuthStatusRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::GetAuthStatusResponse> {
  using Self = client_v1::GetAuthStatusResponse;
  static constexpr std::string_view name = "GetAuthStatusResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, is_logged_in),
      QV_FIELD(2, username),
      QV_FIELD(3, access_expires_at),
      QV_FIELD(4, refresh_expires_at),
  };
};

template <>
struct Schema<client_v1::GetAccountInfoRequest> {
  static constexpr std::string_view name = "GetAccountInfoRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::GetAccountInfoResponse> {
  using Self = client_v1::GetAccountInfoResponse;
  static constexpr std::string_view name = "GetAccountInfoResponse";
  // Six fields numbered 1 to 6. A new field must take a higher number and go at the end, since the
  // table must ascend.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, email),
      QV_FIELD(2, display_name),
      QV_FIELD(3, subscription_plan),
      QV_FIELD(4, subscription_status),
      QV_FIELD(5, subscription_renews_at),
      QV_FIELD(6, subscription_is_recurring),
  };
};

template <>
struct Schema<client_v1::GetKillSwitchStatusRequest> {
  static constexpr std::string_view name = "GetKillSwitchStatusRequest";
  static constexpr auto fields = std::tuple{};
};

// Uses the same numbers as SetKillSwitchRequest and SetKillSwitchResponse: enabled is 1 and
// allow_lan is 2.
template <>
struct Schema<client_v1::GetKillSwitchStatusResponse> {
  using Self = client_v1::GetKillSwitchStatusResponse;
  static constexpr std::string_view name = "GetKillSwitchStatusResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, enabled),
      QV_FIELD(2, allow_lan),
  };
};

template <>
struct Schema<client_v1::ListServersRequest> {
  using Self = client_v1::ListServersRequest;
  static constexpr std::string_view name = "ListServersRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, region),
  };
};

// On decode, each occurrence of a field with a list type appends one element, so elements keep
// their wire order.
template <>
struct Schema<client_v1::ListServersResponse> {
  using Self = client_v1::ListServersResponse;
  static constexpr std::string_view name = "ListServersResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, servers),
  };
};

template <>
struct Schema<client_v1::ConnectVpnRequest> {
  using Self = client_v1::ConnectVpnRequest;
  static constexpr std::string_view name = "ConnectVpnRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, server_id),
  };
};

template <>
struct Schema<client_v1::ConnectVpnResponse> {
  using Self = client_v1::ConnectVpnResponse;
  static constexpr std::string_view name = "ConnectVpnResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, server_id),
      QV_FIELD(2, assigned_ip),
      QV_FIELD(3, external_ip),
  };
};

template <>
struct Schema<client_v1::DisconnectVpnRequest> {
  static constexpr std::string_view name = "DisconnectVpnRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::DisconnectVpnResponse> {
  static constexpr std::string_view name = "DisconnectVpnResponse";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<client_v1::SetKillSwitchRequest> {
  using Self = client_v1::SetKillSwitchRequest;
  static constexpr std::string_view name = "SetKillSwitchRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, enabled),
      QV_FIELD(2, allow_lan),
  };
};

template <>
struct Schema<client_v1::SetKillSwitchResponse> {
  using Self = client_v1::SetKillSwitchResponse;
  static constexpr std::string_view name = "SetKillSwitchResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, enabled),
      QV_FIELD(2, allow_lan),
  };
};

}  // namespace qorvane::proto::detail

// Explicitly instantiates encoded_len, encode, decode, debug_text and append_debug_text for each
// message. It comes after every Schema and EnumNames above because the engine templates need them
// complete. A message left off this list gets none of these definitions here.
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::ConnectionStatus)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::Server)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::StatusRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::StatusResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::LoginRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::LoginResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::LogoutRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::LogoutResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetAuthStatusRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetAuthStatusResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetAccountInfoRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetAccountInfoResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetKillSwitchStatusRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::GetKillSwitchStatusResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::ListServersRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::ListServersResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::ConnectVpnRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::ConnectVpnResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::DisconnectVpnRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::DisconnectVpnResponse)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::SetKillSwitchRequest)
QV_PROTO_DEFINE_LOGGED_MESSAGE(qorvane::client::v1::SetKillSwitchResponse)
