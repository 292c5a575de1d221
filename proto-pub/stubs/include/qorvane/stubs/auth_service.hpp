#pragma once
// Client of qorvane.auth.v1.AuthService. The provider's authentication service: sign-in and token refresh.
// Every call follows the one unary procedure of the gRPC layer and ends with
// the response (message and metadata) or a status.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::auth::v1 {

inline constexpr std::string_view kAuthServiceName = "qorvane.auth.v1.AuthService";

// Cheap to copy; copies share the channel.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class AuthServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit AuthServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  // Login.
  Result<LoginResponse> login(rpc::Request<LoginRequest> request);
  Result<LoginResponse> login(LoginRequest message) {
    return login(rpc::Request<LoginRequest>{std::move(message), {}, {}});
  }

  // Refresh.
  Result<RefreshResponse> refresh(rpc::Request<RefreshRequest> request);
  Result<RefreshResponse> refresh(RefreshRequest message) {
    return refresh(rpc::Request<RefreshRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::auth::v1
