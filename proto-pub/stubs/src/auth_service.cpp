/*
 * Client stubs for the auth service: each method moves its typed request into one unary call on
 * the channel at a fixed method path and returns the decoded response or an error status.
 */
#include "qorvane/stubs/auth_service.hpp"

#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::auth::v1 {

AuthServiceClient::Result<LoginResponse> AuthServiceClient::login(rpc::Request<LoginRequest> request) {
  return stubs::unary_call<LoginResponse>(channel_, "/qorvane.auth.v1.AuthService/Login",
                                          std::move(request));
}

AuthServiceClient::Result<RefreshResponse> AuthServiceClient::refresh(rpc::Request<RefreshRequest> request) {
  return stubs::unary_call<RefreshResponse>(channel_, "/qorvane.auth.v1.AuthService/Refresh",
                                            std::move(request));
}

}  // namespace qorvane::auth::v1
