/*
 * Implements the gateway remote calls. Each call records a start time, refuses credential-bearing
 * calls on a non-TLS address, builds its request, waits for the channel to be ready, sends it
 * through one of the service clients and maps a failed status to an ApiError. A readiness failure
 * and a call failure take the same branch, so drop_if_dead aborts the channel for either when
 * is_network_failure holds. Sign-in adds a proof-of-work search between two Login requests, run on
 * the caller's solver or on a one-thread pool of this file.
 */
#include "api/gateway_client.hpp"

#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <chrono>
#include <fmt/format.h>

#include "api/api_error.hpp"
#include "qorvane/auth/pow.hpp"
#include "qorvane/common/blocking.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::api {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::api";
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock during a call cannot make the logged
// duration jump or go negative.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Step 4 of every call: the channel must be able to take a request.
boost::asio::awaitable<std::optional<rpc::Status>> wait_ready(rpc::Channel channel) {
  auto ready = co_await channel.ready();
  // The message prefix "Service was not ready" is what is_network_failure matches for Unknown;
  // changing the text here without changing it there stops readiness failures from aborting the
  // channel.
  if (!ready)
    co_return rpc::Status(rpc::Code::Unknown, fmt::format("Service was not ready: {}", ready.error().message()));
  co_return std::nullopt;
}

// A call that failed for the network (no connection, lost, timed out) drops
// the client's connection by abort, see is_network_failure.
void drop_if_dead(const GatewayClient& client, const rpc::Status& status) {
  // Skipping an already aborted channel avoids a second abort and a second log line when an
  // earlier failed call has dropped it.
  if (!is_network_failure(status) || client.channel.aborted()) return;
  log::info(kLog, "Dropping gateway connection after a network failure: address={}, status={}", client.address,
            status.display_text());
  client.channel.abort();
}

// Credentials never travel on a connection without TLS.
std::optional<common::Error> refuse_plain(const GatewayClient& client, std::string_view operation) {
  // Returns an error only for a non-https address; the callers check it before building or sending
  // anything, so no credential reaches the channel.
  if (client.is_secure()) return std::nullopt;
  return ApiError::prepare_request(
             operation, common::Error(fmt::format("refusing to send credentials to {} without TLS", client.address)))
      .to_error();
}

// The code-to-variant rule of the bearer calls: UNAUTHENTICATED asks for a token refresh.
ApiError bearer_failure(std::string_view operation, rpc::Status status) {
  // Only UNAUTHENTICATED becomes an Auth error asking for a token refresh; every other code,
  // network failures included, becomes a plain Request error.
  if (status.code() == rpc::Code::Unauthenticated) {
    return ApiError::auth(operation, AuthAction::RefreshAccessToken, std::move(status));
  }
  return ApiError::request(operation, std::move(status));
}

boost::asio::thread_pool& fallback_pool() {
  // A function-local static, built on first use and kept until the program exits, so solvers made
  // over it satisfy pow_solver_on's lifetime rule. With one thread, sign-ins that rely on it run
  // their searches one after another.
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace

PowSolver pow_solver_on(boost::asio::thread_pool& pool) {
  boost::asio::thread_pool* p = &pool;
  // The lambda holds only a pointer to the pool, so copies of the solver share that pool and the
  // pool is never owned by them.
  return [p](std::string challenge, std::uint32_t difficulty) -> boost::asio::awaitable<common::Result<std::string>> {
    auto task = qorvane::auth::parse_pow_challenge(std::move(challenge), difficulty);
    // A challenge that does not parse fails with the parser's text before any search is started.
    if (!task) co_return common::Error(task.error().text());
    qorvane::auth::PowTask parsed = std::move(task).value();
    // A named lambda: GCC 12 mishandles by-value captures of temporaries inside co_await.
    auto solve = [parsed] { return qorvane::auth::solve_pow(parsed); };
    co_return co_await common::run_blocking(*p, std::move(solve));
  };
}

// All five service clients are built over the same channel, so they share one connection and one
// abort.
GatewayClient::GatewayClient(rpc::Channel ch, client_common::GatewayAddress addr)
    : channel(ch),
      auth_service(ch),
      info_service(ch),
      pay_service(ch),
      disco_service(ch),
      gateway_service(ch),
      address(std::move(addr)) {}

bool GatewayClient::is_secure() const noexcept { return address.is_https(); }

boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> GatewayClient::login(std::string username,
                                                                                  std::string password,
                                                                                  PowSolver solve) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC login started: address={}", address);
  // Checked before the request is built, so over plain http nothing is sent and the result is a
  // PrepareRequest error.
  if (auto refused = refuse_plain(*this, "login")) co_return std::move(*refused);

  // The first round carries no session id and no nonce; its expected answer is a challenge.
  auth::v1::LoginRequest first;
  first.username = username;
  first.password = password;
  first.client_type = 1;
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  // UnaryResult needs an initial value; this placeholder status is overwritten only when the
  // channel is ready, and it is never read because the failure branch uses `failed`.
  rpc::UnaryResult<auth::v1::LoginResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await auth_service.login(std::move(first));
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    log::warn(kLog, "Gateway RPC login failed: address={}, elapsed_ms={}, status={}", address, elapsed_ms(start),
              failed->display_text());
    // Login failures of either round are always Request errors, whatever the status code; only
    // refresh_token and the bearer calls map codes to Auth errors.
    co_return ApiError::request("login", std::move(*failed)).to_error();
  }
  const auth::v1::LoginResponse& response = reply.value().message;
  if (std::holds_alternative<std::monostate>(response.result)) {
    co_return ApiError::invalid_response("login", "empty response").to_error();
  }
  // Tokens on the first round are rejected as invalid; tokens are accepted only after the proof of
  // work.
  if (response.tokens()) {
    co_return ApiError::invalid_response("login", "unexpected tokens on first request").to_error();
  }
  // With the empty and tokens cases ruled out, the reply is taken to hold a challenge. `challenge`
  // refers into `reply`, which the second round overwrites, so everything needed from it is copied
  // first.
  const auth::v1::AuthChallenge& challenge = *response.challenge();
  if (!challenge.pow) {
    co_return ApiError::invalid_response("login", "missing proof-of-work challenge").to_error();
  }
  const std::uint32_t difficulty = challenge.pow->difficulty;
  log::info(kLog, "Solving PoW (difficulty: {})...", difficulty);
  // A zero difficulty is refused before any solver runs, as a PrepareRequest error rather than an
  // invalid response.
  if (difficulty == 0) {
    co_return ApiError::prepare_request("login", common::Error("invalid proof-of-work difficulty")).to_error();
  }
  // An empty `solve` falls back to the file's single-thread pool.
  PowSolver solver = solve ? std::move(solve) : pow_solver_on(fallback_pool());
  std::string challenge_text = challenge.pow->challenge;
  auto nonce = co_await solver(std::move(challenge_text), difficulty);
  // A solver failure is returned as the solver produced it, without an ApiError wrapper.
  if (!nonce) co_return std::move(nonce).error();
  log::info(kLog, "PoW solved!");

  auth::v1::LoginRequest second;
  second.session_id = challenge.session_id;
  // The credentials are moved here because the first round used copies and nothing after this
  // needs them.
  second.username = std::move(username);
  second.password = std::move(password);
  second.nonce = std::move(nonce).value();
  second.client_type = 1;
  // Readiness is checked again for the second round, and a network failure there aborts the
  // channel exactly as in the first.
  failed = co_await wait_ready(channel);
  if (!failed) {
    reply = co_await auth_service.login(std::move(second));
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    log::warn(kLog, "Gateway RPC login failed after PoW: address={}, elapsed_ms={}, status={}", address,
              elapsed_ms(start), failed->display_text());
    co_return ApiError::request("login", std::move(*failed)).to_error();
  }
  log::info(kLog, "Gateway RPC login completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  auth::v1::LoginResponse& final_response = reply.value().message;
  if (std::holds_alternative<std::monostate>(final_response.result)) {
    co_return ApiError::invalid_response("login", "empty response").to_error();
  }
  // A second challenge after the nonce is treated as an invalid response, not as a reason for
  // another round.
  if (final_response.challenge()) {
    co_return ApiError::invalid_response("login", "unexpected challenge after proof-of-work").to_error();
  }
  // The empty and challenge cases are excluded above, so the variant is read as tokens.
  co_return std::get<auth::v1::AuthTokens>(std::move(final_response.result));
}

boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> GatewayClient::refresh_token(
    std::string refresh_token) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC refresh_token started: address={}", address);
  if (auto refused = refuse_plain(*this, "refresh token")) co_return std::move(*refused);
  auth::v1::RefreshRequest request;
  request.refresh_token = std::move(refresh_token);
  request.client_type = 1;
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<auth::v1::RefreshResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await auth_service.refresh(std::move(request));
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    log::warn(kLog, "Gateway RPC refresh_token failed: address={}, elapsed_ms={}, status={}", address,
              elapsed_ms(start), failed->display_text());
    // NOT_FOUND and UNAUTHENTICATED mean the refresh token is no longer usable, so the caller is
    // told to sign in again; other codes stay Request errors. The channel is dropped before this
    // mapping, so a network failure still aborts it.
    if (failed->code() == rpc::Code::NotFound || failed->code() == rpc::Code::Unauthenticated) {
      co_return ApiError::auth("refresh token", AuthAction::LoginAgain, std::move(*failed)).to_error();
    }
    co_return ApiError::request("refresh token", std::move(*failed)).to_error();
  }
  log::info(kLog, "Gateway RPC refresh_token completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  auto& message = reply.value().message;
  // The tokens field is optional in the reply; its absence is an invalid response rather than an
  // empty result.
  if (!message.tokens) co_return ApiError::invalid_response("refresh token", "missing tokens in response").to_error();
  co_return std::move(*message.tokens);
}

namespace {
std::string debug_opt(const std::optional<std::string>& v) {
  // Formats an optional for the start log line: a present value becomes Some(...) with the text
  // quoted, an absent one becomes None.
  return v ? fmt::format("Some({})", rpc::quoted_text(*v)) : std::string("None");
}
std::string debug_opt(const std::optional<std::uint32_t>& v) {
  // For example 5 gives "Some(5)" and an absent capacity gives "None".
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
}  // namespace

// No credentials travel here, so there is no TLS check and the call also works over http.
boost::asio::awaitable<common::Result<disco::v1::ListGatewaysResponse>> GatewayClient::list_gateways(
    std::optional<std::string> region, std::optional<std::uint32_t> min_capacity) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC list_gateways started: address={}, region={}, min_capacity={}", address,
             debug_opt(region), debug_opt(min_capacity));
  disco::v1::ListGatewaysRequest request;
  // Absent arguments go out as the defaults: an empty region and a minimum capacity of 0.
  request.region = region.value_or(std::string());
  request.min_capacity = min_capacity.value_or(0);
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<disco::v1::ListGatewaysResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await disco_service.list_gateways(std::move(request));
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    // The ApiError is built before logging, so the log line shows the same text the caller
    // receives.
    ApiError error = ApiError::request("list_gateways", std::move(*failed));
    log::warn(kLog, "Gateway RPC list_gateways failed: address={}, elapsed_ms={}, error={}", address,
              elapsed_ms(start), error.text());
    co_return error.to_error();
  }
  log::info(kLog, "Gateway RPC list_gateways completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  co_return std::move(reply.value().message);
}

boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> GatewayClient::connect_vpn(
    gateway::v1::ConnectVpnRequest request, std::string access_token) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC connect_vpn started: address={}", address);
  if (auto refused = refuse_plain(*this, "connect_vpn")) co_return std::move(*refused);
  // The bearer header is checked and attached before the channel is touched; a token with a
  // control character fails without any network traffic.
  auto authorized = authorize_request("connect_vpn", std::move(request), access_token);
  if (!authorized) co_return std::move(authorized).error();
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<gateway::v1::ConnectVpnResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await gateway_service.connect_vpn(std::move(authorized).value());
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    // UNAUTHENTICATED here asks the caller to refresh the access token, unlike refresh_token,
    // which asks for a new sign-in.
    ApiError error = bearer_failure("connect_vpn", std::move(*failed));
    log::warn(kLog, "Gateway RPC connect_vpn failed: address={}, elapsed_ms={}, error={}", address, elapsed_ms(start),
              error.text());
    co_return error.to_error();
  }
  log::info(kLog, "Gateway RPC connect_vpn completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  co_return std::move(reply.value().message);
}

boost::asio::awaitable<common::Result<std::string>> GatewayClient::get_my_ip() const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC get_my_ip started: address={}", address);
  // The request carries no metadata and the address may be http, because no credential is
  // involved.
  gateway::v1::GetMyIpRequest request;
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<gateway::v1::GetMyIpResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await gateway_service.get_my_ip(std::move(request));
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    ApiError error = ApiError::request("get_my_ip", std::move(*failed));
    log::warn(kLog, "Gateway RPC get_my_ip failed: address={}, elapsed_ms={}, error={}", address, elapsed_ms(start),
              error.text());
    co_return error.to_error();
  }
  log::info(kLog, "Gateway RPC get_my_ip completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  // Only the `ip` field of the reply is returned, unchanged.
  co_return std::move(reply.value().message.ip);
}

boost::asio::awaitable<common::Result<info::v1::GetProfileResponse>> GatewayClient::get_profile(
    std::string access_token) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC get_profile started: address={}", address);
  if (auto refused = refuse_plain(*this, "get_profile")) co_return std::move(*refused);
  // The request message is empty; the call carries only the bearer header.
  auto authorized = authorize_request("get_profile", info::v1::GetProfileRequest{}, access_token);
  if (!authorized) co_return std::move(authorized).error();
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<info::v1::GetProfileResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await info_service.get_profile(std::move(authorized).value());
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    ApiError error = bearer_failure("get_profile", std::move(*failed));
    log::warn(kLog, "Gateway RPC get_profile failed: address={}, elapsed_ms={}, error={}", address, elapsed_ms(start),
              error.text());
    co_return error.to_error();
  }
  log::info(kLog, "Gateway RPC get_profile completed: address={}, elapsed_ms={}", address, elapsed_ms(start));
  co_return std::move(reply.value().message);
}

boost::asio::awaitable<common::Result<pay::v1::GetActiveSubscriptionResponse>> GatewayClient::get_active_subscription(
    std::string access_token) const {
  const auto start = Clock::now();
  log::debug(kLog, "Gateway RPC get_active_subscription started: address={}", address);
  if (auto refused = refuse_plain(*this, "get_active_subscription")) co_return std::move(*refused);
  // Same flow as get_profile, through the pay service client.
  auto authorized = authorize_request("get_active_subscription", pay::v1::GetActiveSubscriptionRequest{}, access_token);
  if (!authorized) co_return std::move(authorized).error();
  std::optional<rpc::Status> failed = co_await wait_ready(channel);
  rpc::UnaryResult<pay::v1::GetActiveSubscriptionResponse> reply = rpc::Status();
  if (!failed) {
    reply = co_await pay_service.get_active_subscription(std::move(authorized).value());
    if (!reply) failed = std::move(reply).error();
  }
  if (failed) {
    drop_if_dead(*this, *failed);
    ApiError error = bearer_failure("get_active_subscription", std::move(*failed));
    log::warn(kLog, "Gateway RPC get_active_subscription failed: address={}, elapsed_ms={}, error={}", address,
              elapsed_ms(start), error.text());
    co_return error.to_error();
  }
  log::info(kLog, "Gateway RPC get_active_subscription completed: address={}, elapsed_ms={}", address,
            elapsed_ms(start));
  co_return std::move(reply.value().message);
}

// The classification decides whether drop_if_dead aborts the channel; a status outside these cases
// leaves the connection in use.
bool is_network_failure(const rpc::Status& status) {
  switch (status.code()) {
    case rpc::Code::DeadlineExceeded:
    case rpc::Code::Unavailable:
      return true;
    case rpc::Code::Unknown:
      // Unknown counts only when the text comes from wait_ready; other Unknown statuses come from
      // the server and say nothing about the connection.
      return status.message().starts_with("Service was not ready");
    default:
      return false;
  }
}

common::Result<std::string> bearer_value(std::string_view operation, std::string_view access_token) {
  // The fixed prefix has no control characters, so only the token's bytes can fail the check.
  std::string value = "Bearer ";
  value.append(access_token);
  for (unsigned char c : value) {
    // Bytes below 32 other than tab, and DEL (127), are refused; bytes of 128 and above pass. For
    // example a token "ab\ncd" fails at the newline (10), while "ab\tcd" passes.
    if ((c < 32 && c != 9) || c == 127) {
      return ApiError::prepare_request(operation, common::Error("invalid authorization metadata")).to_error();
    }
  }
  return value;
}

}  // namespace qorvane::clientd::api
