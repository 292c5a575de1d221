/*
 * Builds ApiError values through one factory per kind, each setting the kind and only the fields
 * that kind uses, and renders them as display text, as debug text, or as a common::Error chain
 * that carries the value as its payload. text and debug switch on kind_ and read the fields the
 * matching factory set, so a factory and its switch case must change together.
 */
#include "api/api_error.hpp"

#include <fmt/format.h>

namespace qorvane::clientd::api {

std::string_view auth_action_text(AuthAction action) noexcept {
  // Any value other than LoginAgain reads as the refresh text.
  return action == AuthAction::LoginAgain ? "login again" : "access token refresh";
}

std::string_view auth_action_name(AuthAction action) noexcept {
  return action == AuthAction::LoginAgain ? "LoginAgain" : "RefreshAccessToken";
}

ApiError ApiError::auth(std::string_view operation, AuthAction action, rpc::Status status) {
  // Fields this kind does not use keep their defaults: action_ stays RefreshAccessToken for every
  // kind but Auth.
  ApiError e;
  e.kind_ = Kind::Auth;
  e.operation_ = std::string(operation);
  e.action_ = action;
  e.status_ = std::move(status);
  return e;
}

ApiError ApiError::request(std::string_view operation, rpc::Status status) {
  ApiError e;
  e.kind_ = Kind::Request;
  e.operation_ = std::string(operation);
  e.status_ = std::move(status);
  return e;
}

ApiError ApiError::invalid_response(std::string_view operation, std::string_view message) {
  ApiError e;
  e.kind_ = Kind::InvalidResponse;
  e.operation_ = std::string(operation);
  e.message_ = std::string(message);
  return e;
}

ApiError ApiError::prepare_request(std::string_view operation, common::Error source) {
  ApiError e;
  e.kind_ = Kind::PrepareRequest;
  e.operation_ = std::string(operation);
  e.source_ = std::move(source);
  return e;
}

ApiError ApiError::connect(common::Error source) {
  ApiError e;
  e.kind_ = Kind::Connect;
  e.source_ = std::move(source);
  return e;
}

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::Auth:
      // status_ is dereferenced without a check here: only auth and request set it, and those are
      // the only cases that read it.
      return fmt::format("{} request requires {}: {}", operation_, auth_action_text(action_), status_->display_text());
    case Kind::Request:
      return fmt::format("{} request failed: {}", operation_, status_->display_text());
    case Kind::InvalidResponse:
      return fmt::format("{} response was invalid: {}", operation_, message_);
    case Kind::PrepareRequest:
      return fmt::format("failed to prepare {} request: {}", operation_, source_->message());
    case Kind::Connect:
      return fmt::format("failed to connect to gateway: {}", source_->message());
  }
  // Reached only for a kind_ outside the five enumerators; it yields an empty text.
  return {};
}

std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::Auth:
      return fmt::format("Auth {{ operation: {}, action: {}, status: {} }}", rpc::quoted_text(operation_),
                         auth_action_name(action_), status_->display_text());
    case Kind::Request:
      return fmt::format("Request {{ operation: {}, status: {} }}", rpc::quoted_text(operation_),
                         status_->display_text());
    case Kind::InvalidResponse:
      return fmt::format("InvalidResponse {{ operation: {}, message: {} }}", rpc::quoted_text(operation_),
                         rpc::quoted_text(message_));
    case Kind::PrepareRequest:
      return fmt::format("PrepareRequest {{ operation: {}, source: {} }}", rpc::quoted_text(operation_),
                         rpc::quoted_text(source_->chain_text()));
    case Kind::Connect:
      return fmt::format("Connect {{ source: {} }}", rpc::quoted_text(source_->chain_text()));
  }
  return {};
}

common::Error ApiError::to_error() const {
  // PrepareRequest and Connect carry a source, whose chain goes beneath this error's text; the
  // other kinds give a chain of one link.
  if (source_) return common::Error::with_payload(*this, text(), *source_);
  return common::Error::with_payload(*this, text());
}

std::string_view auth_error_text(AuthError error) noexcept {
  // Any value other than LoginRequired reads as "Not logged in".
  return error == AuthError::LoginRequired ? "Refresh token expired, please login again" : "Not logged in";
}

common::Error to_error(AuthError error) {
  return common::Error::with_payload(error, std::string(auth_error_text(error)));
}

}  // namespace qorvane::clientd::api
