#pragma once
// The error of every remote call (ApiError), what must follow an
// authentication failure (AuthAction), and the error of the signed-in state
// (AuthError). Both travel inside common::Error chains as payloads:
//
//   if (const ApiError* api = error.find<ApiError>()) ...
//   if (const AuthError* auth = error.find<AuthError>()) ...
//
// The error's outermost message is the type's own text, so a plain "{}" of
// the error shows it.

#include <optional>
#include <string>
#include <string_view>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/status.hpp"

namespace qorvane::clientd::api {

enum class AuthAction { RefreshAccessToken = 0, LoginAgain = 1 };

// "access token refresh", "login again".
std::string_view auth_action_text(AuthAction action) noexcept;
// "RefreshAccessToken", "LoginAgain".
std::string_view auth_action_name(AuthAction action) noexcept;

class ApiError {
 public:
  enum class Kind { Auth = 0, Request = 1, InvalidResponse = 2, PrepareRequest = 3, Connect = 4 };

  // "{operation} request requires {action}: {status}".
  static ApiError auth(std::string_view operation, AuthAction action, rpc::Status status);
  // "{operation} request failed: {status}".
  static ApiError request(std::string_view operation, rpc::Status status);
  // "{operation} response was invalid: {message}".
  static ApiError invalid_response(std::string_view operation, std::string_view message);
  // "failed to prepare {operation} request: {source's outermost message}".
  static ApiError prepare_request(std::string_view operation, common::Error source);
  // "failed to connect to gateway: {source's outermost message}".
  static ApiError connect(common::Error source);

  Kind kind() const noexcept { return kind_; }
  // The operation name ("login", "refresh token", "list_gateways", ...); empty for Connect.
  std::string_view operation() const noexcept { return operation_; }
  // Auth only.
  AuthAction action() const noexcept { return action_; }
  // Auth and Request: the status as it came back.
  const rpc::Status* status() const noexcept { return status_ ? &*status_ : nullptr; }
  // InvalidResponse only.
  std::string_view message() const noexcept { return message_; }
  // PrepareRequest and Connect: the whole cause chain.
  const common::Error* source() const noexcept { return source_ ? &*source_ : nullptr; }

  // The display text (the forms above).
  std::string text() const;
  // The debug form: variant and field names, e.g.
  // `Request { operation: "get_my_ip", status: ... }`.
  std::string debug() const;

  // This error as an error chain: outermost message text(), this value as
  // its payload, the source's chain beneath it.
  common::Error to_error() const;

 private:
  ApiError() = default;
  Kind kind_ = Kind::Request;
  std::string operation_;
  AuthAction action_ = AuthAction::RefreshAccessToken;
  std::optional<rpc::Status> status_;
  std::string message_;
  std::optional<common::Error> source_;
};

enum class AuthError { NotLoggedIn = 0, LoginRequired = 1 };

// "Not logged in", "Refresh token expired, please login again".
std::string_view auth_error_text(AuthError error) noexcept;
// An error chain of one link: the text above, the value as payload.
common::Error to_error(AuthError error);

}  // namespace qorvane::clientd::api
