/*
 * Turns the error chain of a failed call into the status a handler answers with. The two
 * optional-returning checks are building blocks, and the three per-handler functions try the
 * checks in a fixed order: the first match wins. Each per-handler function tries the
 * daemon-stopping check first. Each falls back to INTERNAL with the error's outermost message.
 */
#include "daemon/grpc/status_mapping.hpp"

#include "api/api_error.hpp"
#include "daemon/app/connect_error.hpp"

namespace qorvane::clientd::grpc {

using api::ApiError;
using api::AuthError;

std::optional<rpc::Status> auth_error_status(const common::Error& error) {
  if (const AuthError* auth = find_in_error_chain<AuthError>(error)) {
    return rpc::Status(rpc::Code::Unauthenticated, std::string(api::auth_error_text(*auth)));
  }
  // Reached only when no AuthError is in the chain; an ApiError of kind Auth then answers with its
  // own text.
  if (const ApiError* api = find_in_error_chain<ApiError>(error); api && api->kind() == ApiError::Kind::Auth) {
    return rpc::Status(rpc::Code::Unauthenticated, api->text());
  }
  return std::nullopt;
}

std::optional<rpc::Status> api_error_status(const common::Error& error) {
  const ApiError* api = find_in_error_chain<ApiError>(error);
  if (api == nullptr) return std::nullopt;
  switch (api->kind()) {
    case ApiError::Kind::Auth:
      // Left to auth_error_status; list_servers_status never asks that, so an Auth-kind ApiError
      // there ends as INTERNAL.
      return std::nullopt;
    case ApiError::Kind::Request:
      // A Request error that carries a status passes the status on unchanged; without one it
      // becomes INTERNAL.
      if (const rpc::Status* status = api->status()) return *status;
      return rpc::Status(rpc::Code::Internal, error.message());
    case ApiError::Kind::Connect:
      return rpc::Status(rpc::Code::Unavailable, error.message());
    case ApiError::Kind::InvalidResponse:
    case ApiError::Kind::PrepareRequest:
      return rpc::Status(rpc::Code::Internal, error.message());
  }
  return std::nullopt;
}

namespace {

// A call the daemon's stop ended: "The daemon is stopping", UNAVAILABLE.
std::optional<rpc::Status> stopping_status(const common::Error& error) {
  const auto* refusal = find_in_error_chain<app::ConnectRefusal>(error);
  if (refusal && *refusal == app::ConnectRefusal::DaemonStopping) {
    return rpc::Status(rpc::Code::Unavailable, error.message());
  }
  return std::nullopt;
}

}  // namespace

rpc::Status connect_vpn_status(const common::Error& error) {
  if (auto status = stopping_status(error)) return *std::move(status);
  const auto* refusal = find_in_error_chain<app::ConnectRefusal>(error);
  // Checked before auth: a chain holding both AlreadyConnected and an AuthError answers
  // FAILED_PRECONDITION.
  if (refusal && *refusal == app::ConnectRefusal::AlreadyConnected) {
    return rpc::Status(rpc::Code::FailedPrecondition, error.message());
  }
  if (auto status = auth_error_status(error)) return *std::move(status);
  // Checked after auth, so an auth error in the same chain outranks a bad server id.
  if (refusal && (*refusal == app::ConnectRefusal::InvalidServerId || *refusal == app::ConnectRefusal::UnknownGatewayId)) {
    return rpc::Status(rpc::Code::InvalidArgument, error.message());
  }
  if (auto status = api_error_status(error)) return *std::move(status);
  return rpc::Status(rpc::Code::Internal, error.message());
}

rpc::Status list_servers_status(const common::Error& error) {
  if (auto status = stopping_status(error)) return *std::move(status);
  if (auto status = api_error_status(error)) return *std::move(status);
  return rpc::Status(rpc::Code::Internal, error.message());
}

rpc::Status account_info_status(const common::Error& error) {
  if (auto status = stopping_status(error)) return *std::move(status);
  if (auto status = auth_error_status(error)) return *std::move(status);
  if (auto status = api_error_status(error)) return *std::move(status);
  return rpc::Status(rpc::Code::Internal, error.message());
}

}  // namespace qorvane::clientd::grpc
