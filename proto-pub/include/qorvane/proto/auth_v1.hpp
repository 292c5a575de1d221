#pragma once
// Messages of the provider's authentication protocol, package
// qorvane.auth.v1. Plain records, fields in field-number order; the codec
// operations (encoded_len, encode, decode) are declared at the bottom. These
// messages carry secrets and are never logged, so they have no debug text.
//
// Strings hold UTF-8 text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorvane/proto/codec.hpp"

namespace qorvane::auth::v1 {

struct LoginRequest {
  std::string session_id;
  std::string username;
  std::string password;
  std::string nonce;
  std::uint32_t client_type = 0;
  bool operator==(const LoginRequest&) const = default;
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  std::map<std::string, std::string> user_info;
  bool operator==(const AuthTokens&) const = default;
};

struct PowChallenge {
  std::string challenge;
  std::uint32_t difficulty = 0;
  std::string hint;
  bool operator==(const PowChallenge&) const = default;
};

struct MfaChallenge {
  std::vector<std::string> methods;
  std::map<std::string, std::string> data;
  bool operator==(const MfaChallenge&) const = default;
};

struct AuthChallenge {
  std::string session_id;
  std::optional<PowChallenge> pow;
  std::optional<MfaChallenge> mfa;
  bool operator==(const AuthChallenge&) const = default;
};

struct LoginResponse {
  // The oneof `result`: no case, `tokens` (field 1) or `challenge` (field 2).
  std::variant<std::monostate, AuthTokens, AuthChallenge> result;

  const AuthTokens* tokens() const { return std::get_if<AuthTokens>(&result); }
  const AuthChallenge* challenge() const { return std::get_if<AuthChallenge>(&result); }
  bool operator==(const LoginResponse&) const = default;
};

struct RefreshRequest {
  std::string refresh_token;
  std::uint32_t client_type = 0;
  bool operator==(const RefreshRequest&) const = default;
};

struct RefreshResponse {
  std::optional<AuthTokens> tokens;
  bool operator==(const RefreshResponse&) const = default;
};

}  // namespace qorvane::auth::v1

QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::LoginRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::AuthTokens)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::PowChallenge)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::MfaChallenge)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::AuthChallenge)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::LoginResponse)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::RefreshRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::auth::v1::RefreshResponse)
