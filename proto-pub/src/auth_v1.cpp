// Field tables of the authentication protocol, package qorvane.auth.v1.

#include "qorvane/proto/auth_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace auth_v1 = qorvane::auth::v1;

// Each Schema gives the message a name and a tuple that ties each field number to its member; the
// numbers must be the wire numbers of the package.
template <>
struct Schema<auth_v1::LoginRequest> {
  using Self = auth_v1::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  // Entries run in field-number order from 1 to 5, which is also the member order of the record.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, session_id),
      QV_FIELD(2, username),
      QV_FIELD(3, password),
      QV_FIELD(4, nonce),
      QV_FIELD(5, client_type),
  };
};

template <>
struct Schema<auth_v1::AuthTokens> {
  using Self = auth_v1::AuthTokens;
  static constexpr std::string_view name = "AuthTokens";
  // Field 5 is the string-to-string map user_info.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, access_token),
      QV_FIELD(2, refresh_token),
      QV_FIELD(3, access_expires_at),
      QV_FIELD(4, refresh_expires_at),
      QV_FIELD(5, user_info),
  };
};

template <>
struct Schema<auth_v1::PowChallenge> {
  using Self = auth_v1::PowChallenge;
  static constexpr std::string_view name = "PowChallenge";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, challenge),
      QV_FIELD(2, difficulty),
      QV_FIELD(3, hint),
  };
};

template <>
struct Schema<auth_v1::MfaChallenge> {
  using Self = auth_v1::MfaChallenge;
  static constexpr std::string_view name = "MfaChallenge";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, methods),
      QV_FIELD(2, data),
  };
};

template <>
struct Schema<auth_v1::AuthChallenge> {
  using Self = auth_v1::AuthChallenge;
  static constexpr std::string_view name = "AuthChallenge";
  // pow and mfa are std::optional submessages, so an absent field leaves them as nullopt.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, session_id),
      QV_FIELD(2, pow),
      QV_FIELD(3, mfa),
  };
};

template <>
struct Schema<auth_v1::LoginResponse> {
  using Self = auth_v1::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  // The oneof binds the variant to fields 1 and 2 in the order of its alternatives after
  // std::monostate. When neither field is present, the variant stays at monostate.
  static constexpr auto fields = std::tuple{
      QV_ONEOF(result, 1, 2),  // tokens, challenge
  };
};

template <>
struct Schema<auth_v1::RefreshRequest> {
  using Self = auth_v1::RefreshRequest;
  static constexpr std::string_view name = "RefreshRequest";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, refresh_token),
      QV_FIELD(2, client_type),
  };
};

template <>
struct Schema<auth_v1::RefreshResponse> {
  using Self = auth_v1::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, tokens),
  };
};

}  // namespace qorvane::proto::detail

// Each line instantiates the operations declared extern in the header. The list must match the
// eight QV_PROTO_DECLARE_MESSAGE lines there, and it carries no debug text.
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::LoginRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::AuthTokens)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::PowChallenge)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::MfaChallenge)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::AuthChallenge)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::LoginResponse)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::RefreshRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::auth::v1::RefreshResponse)
