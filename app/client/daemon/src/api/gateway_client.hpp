#pragma once
// A connected gRPC channel over TLS to one gateway API address, with that
// address as text (every remote-call log line shows it). Cheap to copy:
// copies share the channel, and the five service clients of the provider's
// remote services are made over it.
//
// The remote calls are members. Each logs "Gateway RPC {call} started /
// completed / failed" under `qorvane_clientd::api` and fails with an error
// chain whose payload is an ApiError. Credentials (password, refresh token,
// bearer token) travel only over https: on any other scheme the call fails
// with PrepareRequest before anything is sent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qorvane/client_common/endpoints.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/proto/info_v1.hpp"
#include "qorvane/proto/pay_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/stubs/auth_service.hpp"
#include "qorvane/stubs/disco_service.hpp"
#include "qorvane/stubs/gateway_service.hpp"
#include "qorvane/stubs/info_service.hpp"
#include "qorvane/stubs/pay_service.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::api {

// Runs the proof-of-work search for the sign-in exchange; the sign-in hands
// it a blocking pool so that the search never holds an I/O thread.
// Given: challenge text and difficulty; result: the nonce or the failure.
using PowSolver =
    std::function<boost::asio::awaitable<common::Result<std::string>>(std::string challenge, std::uint32_t difficulty)>;

// A solver that parses the challenge and runs the search on `pool`, which
// must outlive every sign-in that uses it.
PowSolver pow_solver_on(boost::asio::thread_pool& pool);

// True for the failures of a call that leave its connection in doubt: no
// connection could be opened ("Service was not ready"), the connection was
// lost (UNAVAILABLE) or the call ran out of time (DEADLINE_EXCEEDED). Every
// call of a GatewayClient that fails so aborts the client's channel (queued
// bytes are thrown away, see rpc::Channel::abort), and the caches connect
// afresh for their next caller.
bool is_network_failure(const rpc::Status& status);

struct GatewayClient {
  // `address` exactly as it was connected to.
  GatewayClient(rpc::Channel channel, client_common::GatewayAddress address);

  // Handles onto the shared channel: calls through a const client are fine.
  mutable rpc::Channel channel;
  mutable auth::v1::AuthServiceClient auth_service;
  mutable info::v1::InfoServiceClient info_service;
  mutable pay::v1::PayServiceClient pay_service;
  mutable disco::v1::DiscoServiceClient disco_service;
  mutable gateway::v1::GatewayServiceClient gateway_service;
  client_common::GatewayAddress address;

  // True when the address's scheme is "https" (the channel is TLS).
  bool is_secure() const noexcept;

  // The two-round sign-in exchange: first Login, then the proof of work
  // (`solve`; null runs it on a pool of this module), then the second Login
  // with the nonce. Result: the provider's tokens. Operation "login".
  boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> login(std::string username, std::string password,
                                                                    PowSolver solve = {}) const;

  // Refresh with `refresh_token` (client_type 1). NOT_FOUND / UNAUTHENTICATED:
  // Auth(LoginAgain); other statuses: Request; no tokens in the reply:
  // InvalidResponse "missing tokens in response". Operation "refresh token".
  boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> refresh_token(std::string refresh_token) const;

  // ListGateways; absent arguments are sent as their defaults.
  boost::asio::awaitable<common::Result<disco::v1::ListGatewaysResponse>> list_gateways(
      std::optional<std::string> region, std::optional<std::uint32_t> min_capacity) const;

  // ConnectVpn with the bearer `access_token`. UNAUTHENTICATED:
  // Auth(RefreshAccessToken); others: Request.
  boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> connect_vpn(
      gateway::v1::ConnectVpnRequest request, std::string access_token) const;

  // GetMyIp, no metadata: the reply's `ip` exactly as received.
  boost::asio::awaitable<common::Result<std::string>> get_my_ip() const;

  // GetProfile / GetActiveSubscription with the bearer `access_token`.
  boost::asio::awaitable<common::Result<info::v1::GetProfileResponse>> get_profile(std::string access_token) const;
  boost::asio::awaitable<common::Result<pay::v1::GetActiveSubscriptionResponse>> get_active_subscription(
      std::string access_token) const;
};

// The request wrapped for sending with the one metadata entry
// "authorization: Bearer {token}". A token holding a control character other
// than tab fails with PrepareRequest ("invalid authorization metadata").
template <class M>
common::Result<rpc::Request<M>> authorize_request(std::string_view operation, M message, std::string_view access_token);

// The non-template part of authorize_request: the header value, or the error.
common::Result<std::string> bearer_value(std::string_view operation, std::string_view access_token);

template <class M>
common::Result<rpc::Request<M>> authorize_request(std::string_view operation, M message, std::string_view access_token) {
  auto value = bearer_value(operation, access_token);
  if (!value) return std::move(value).error();
  rpc::Request<M> request{std::move(message), {}, {}};
  request.metadata.append("authorization", std::move(value).value());
  return request;
}

}  // namespace qorvane::clientd::api
