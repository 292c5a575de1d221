#include "daemon/grpc/client_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "daemon/app/connection_end.hpp"
#include "daemon/app/gateway_cache.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/grpc/request_frame.hpp"
#include "daemon/grpc/status_mapping.hpp"
#include "adapters/dns/dns_adapter.hpp"
#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/common/log.hpp"
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>

#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/rpc/run_to_completion.hpp"

namespace qorvane::clientd::grpc {

namespace asio = boost::asio;
namespace v1 = client::v1;

namespace {

constexpr std::string_view kLogApp = "qorvane_clientd::daemon::app";

template <class Resp>
using Body = asio::awaitable<BodyResult<Resp>>;

v1::ConnectionState to_connection_state(vpn::VpnState state) {
  switch (state) {
    case vpn::VpnState::Disconnected: return v1::ConnectionState::Disconnected;
    case vpn::VpnState::Connecting: return v1::ConnectionState::Connecting;
    case vpn::VpnState::Connected: return v1::ConnectionState::Connected;
  }
  return v1::ConnectionState::Disconnected;
}

// ---- the state-changing steps: each runs to its end even when the caller leaves

asio::awaitable<BodyResult<v1::ConnectVpnResponse>> connect_step(std::shared_ptr<Backend> backend,
                                                                 std::string server_id) {
  if (auto bad = too_long("server_id", server_id, MAX_SERVER_ID_BYTES)) co_return *bad;
  auto done = co_await backend->establish_connection(std::move(server_id));
  if (!done.ok()) co_return connect_vpn_status(done.error());
  co_return std::move(done).value();
}

asio::awaitable<BodyResult<v1::DisconnectVpnResponse>> disconnect_step(std::shared_ptr<app::ServiceState> state,
                                                                       std::shared_ptr<Backend> backend,
                                                                       rpc::Extensions extensions) {
  app::ConnectionEnd end;
  auto ended = co_await app::end_connection(std::move(state), std::move(backend), std::move(extensions), std::move(end));
  if (!ended.ok()) co_return rpc::Status(rpc::Code::FailedPrecondition, ended.error().message());
  co_return v1::DisconnectVpnResponse{};
}

asio::awaitable<BodyResult<v1::SetKillSwitchResponse>> set_kill_switch_step(std::shared_ptr<app::ServiceState> state,
                                                                            std::shared_ptr<Backend> backend,
                                                                            bool enabled, bool allow_lan,
                                                                            rpc::Extensions extensions) {
  // One SetKillSwitch at a time from apply to save: the stored choice is the one in force.
  auto choice_guard = co_await state->kill_switch_choice_mutex.lock();
  co_await backend->before_kill_switch_change(enabled, allow_lan);
  // Every policy admits the daemon's own connections, so a table that goes
  // in cuts none of them (a token refresh on the wire runs to its end) and
  // the change waits for none; the gateway connections kept from before it
  // stay (unless the firewall needs fresh ones, see app::after_policy_commit).
  // The commit and its save are one step for every reader of the choice: a
  // status asked meanwhile waits for both, so it never tells of a choice that
  // is in force but not saved, or saved but not in force.
  auto commit_guard = co_await state->kill_switch_commit_mutex.lock();
  // The kill switch holds its lock for the whole firewall change: off the
  // connection's thread. It commits the policy of the connection's phase,
  // also in the middle of a connect; a failure changes nothing.
  auto configure = [backend, enabled, allow_lan] { return backend->configure_kill_switch(enabled, allow_lan); };
  auto applied = co_await rpc::run_blocking(extensions, std::move(configure));
  if (!applied.ok()) co_return rpc::Status(rpc::Code::Internal, applied.error().message());
  if (state->settings) {
    std::function<void(client_common::DaemonSettings&)> change = [enabled, allow_lan](client_common::DaemonSettings& s) {
      s.killswitch.enabled = enabled;
      s.killswitch.allow_lan = allow_lan;
    };
    auto saved = co_await state->settings->update(std::move(change));
    // A choice that cannot be saved (the data folder cannot be written, a
    // damaged settings.json that the store never overwrites) stays in force
    // until the daemon stops: putting the one before back would keep a user
    // who turns the kill switch off blocked until the file is mended.
    if (!saved.ok()) log::error(kLogApp, "Failed to persist killswitch setting: {}", saved.error().message());
  }
  commit_guard.unlock();
  app::after_policy_commit(*state);
  choice_guard.unlock();
  // In force already: a lookup that follows (through the table) only
  // refreshes what is offered for a name nothing proved, such as a captive
  // portal's answer from an earlier network.
  co_await backend->after_kill_switch_change(enabled, allow_lan);
  v1::SetKillSwitchResponse response;
  response.enabled = applied.value().enabled;
  response.allow_lan = applied.value().allow_lan;
  co_return response;
}

// The sign-in and its outcome line, which is written also when the caller has left.
asio::awaitable<BodyResult<v1::LoginResponse>> login_step(std::shared_ptr<Backend> backend, std::string username,
                                                          std::string password) {
  auto tokens = co_await backend->login(std::move(username), std::move(password));
  if (!tokens.ok()) {
    rpc::Status status(rpc::Code::Unauthenticated, fmt::format("Login failed: {}", tokens.error().message()));
    log::warn(kLogGrpc, "grpc login error: {}", status.display_text());
    co_return status;
  }
  v1::LoginResponse response;
  response.access_expires_at = tokens.value().access_expires_at;
  response.refresh_expires_at = tokens.value().refresh_expires_at;
  log::info(kLogGrpc, "grpc login response: {}", proto::debug_text(response));
  co_return response;
}

asio::awaitable<BodyResult<v1::LogoutResponse>> logout_step(std::shared_ptr<Backend> backend) {
  auto cleared = co_await backend->clear_auth_state();
  if (!cleared.ok()) {
    co_return rpc::Status(rpc::Code::Internal, fmt::format("Logout failed: {}", cleared.error().message()));
  }
  co_return v1::LogoutResponse{};
}

}  // namespace

v1::StatusResponse build_status(std::chrono::steady_clock::time_point started_at, Backend& backend) {
  const auto elapsed = std::max(std::chrono::steady_clock::now() - started_at, std::chrono::steady_clock::duration{});
  v1::StatusResponse out;
  out.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  out.version = std::string(DAEMON_VERSION);
  const vpn::VpnState state = backend.vpn_state();
  const std::optional<vpn::ConnectionInfo> info = backend.connection_info();
  v1::ConnectionStatus connection;
  connection.state = to_connection_state(state);
  if (info) {
    connection.server_id = info->server_id;
    if (!info->assigned_ip.is_unspecified()) connection.assigned_ip = info->assigned_ip.to_string();
    connection.external_ip = info->external_ip.value_or("");
  }
  out.connection = std::move(connection);
  out.running = true;
  return out;
}

DaemonClientService::DaemonClientService(std::shared_ptr<app::ServiceState> state, std::shared_ptr<Backend> backend)
    : state_(std::move(state)), backend_(std::move(backend)) {}

DaemonClientService::~DaemonClientService() = default;

DaemonClientService::Result<v1::StatusResponse> DaemonClientService::status(
    rpc::Request<v1::StatusRequest> request) const {
  // Answered at once, in the frame of the request alone.
  auto body = [this](v1::StatusRequest) -> BodyResult<v1::StatusResponse> {
    return build_status(state_->started_at, *backend_);
  };
  return handle_rpc<v1::StatusResponse>("status", std::move(request), body);
}

DaemonClientService::Result<v1::LoginResponse> DaemonClientService::login(
    rpc::Request<v1::LoginRequest> request) const {
  v1::LoginRequest message = std::move(request.message);
  log_request("login", message);
  auto bad = too_long("username", message.username, MAX_USERNAME_BYTES);
  if (!bad) bad = too_long("password", message.password, MAX_PASSWORD_BYTES);
  if (bad) {
    log::warn(kLogGrpc, "grpc login error: {}", bad->display_text());
    co_return *bad;
  }
  auto step = login_step(backend_, std::move(message.username), std::move(message.password));
  auto run = rpc::run_to_completion(std::move(step));
  BodyResult<v1::LoginResponse> out = co_await std::move(run);
  co_return to_reply(std::move(out));
}

DaemonClientService::Result<v1::LogoutResponse> DaemonClientService::logout(
    rpc::Request<v1::LogoutRequest> request) const {
  auto step = [this](v1::LogoutRequest) { return logout_step(backend_); };
  co_return co_await handle_rpc_to_completion<v1::LogoutResponse>("logout", std::move(request), step);
}

DaemonClientService::Result<v1::GetAuthStatusResponse> DaemonClientService::get_auth_status(
    rpc::Request<v1::GetAuthStatusRequest> request) const {
  auto body = [this](v1::GetAuthStatusRequest) -> Body<v1::GetAuthStatusResponse> {
    auto state = co_await backend_->auth_state();
    v1::GetAuthStatusResponse response;
    if (state) {
      const qorvane::auth::v1::AuthTokens tokens = state->tokens.to_auth_tokens();
      response.is_logged_in = true;
      response.username = state->username;
      response.access_expires_at = tokens.access_expires_at;
      response.refresh_expires_at = tokens.refresh_expires_at;
    }
    co_return response;
  };
  co_return co_await handle_rpc<v1::GetAuthStatusResponse>("get_auth_status", std::move(request), body);
}

DaemonClientService::Result<v1::GetAccountInfoResponse> DaemonClientService::get_account_info(
    rpc::Request<v1::GetAccountInfoRequest> request) const {
  auto body = [this](v1::GetAccountInfoRequest) -> Body<v1::GetAccountInfoResponse> {
    auto info = co_await backend_->fetch_account_info();
    if (!info.ok()) co_return account_info_status(info.error());
    co_return std::move(info).value();
  };
  co_return co_await handle_rpc<v1::GetAccountInfoResponse>("get_account_info", std::move(request), body);
}

DaemonClientService::Result<v1::GetKillSwitchStatusResponse> DaemonClientService::get_kill_switch_status(
    rpc::Request<v1::GetKillSwitchStatusRequest> request) const {
  rpc::Extensions extensions = request.extensions;
  auto body = [this, extensions](v1::GetKillSwitchStatusRequest) -> Body<v1::GetKillSwitchStatusResponse> {
    // Waits while a change of the choice is committed and saved, and while a
    // firewall change holds the kill switch: off the connection's thread.
    auto commit_guard = co_await state_->kill_switch_commit_mutex.lock();
    auto read = [backend = backend_] { return backend->kill_switch_status(); };
    const killswitch::KillSwitchChoice choice = co_await rpc::run_blocking(extensions, std::move(read));
    commit_guard.unlock();
    v1::GetKillSwitchStatusResponse response;
    response.enabled = choice.enabled;
    response.allow_lan = choice.allow_lan;
    co_return response;
  };
  co_return co_await handle_rpc<v1::GetKillSwitchStatusResponse>("get_kill_switch_status", std::move(request), body);
}

DaemonClientService::Result<v1::ListServersResponse> DaemonClientService::list_servers(
    rpc::Request<v1::ListServersRequest> request) const {
  v1::ListServersRequest message = std::move(request.message);
  log_request("list_servers", message);
  if (auto bad = too_long("region", message.region, MAX_REGION_BYTES)) {
    log::warn(kLogGrpc, "grpc list_servers error: {}", bad->display_text());
    co_return *bad;
  }
  std::optional<std::string> region;
  if (!message.region.empty()) region = message.region;
  log::debug(kLogApp, "Listing servers via gateway API: region={}",
             region ? fmt::format("Some({})", rpc::quoted_text(*region)) : std::string("None"));
  auto listed = co_await backend_->list_gateways(std::move(region));
  if (!listed.ok()) {
    rpc::Status status = list_servers_status(listed.error());
    log::warn(kLogGrpc, "grpc list_servers error: {}", status.display_text());
    co_return status;
  }
  v1::ListServersResponse response;
  response.servers.reserve(listed.value().gateways.size());
  for (auto& g : listed.value().gateways) {
    v1::Server server;
    server.id = std::move(g.gateway_id);
    server.region = std::move(g.region);
    server.status = std::move(g.status);
    server.capacity = g.capacity;
    server.public_api_address = std::move(g.public_api_address);
    response.servers.push_back(std::move(server));
  }
  std::string first;
  const std::size_t shown = std::min<std::size_t>(response.servers.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) first += ", ";
    first += proto::debug_text(response.servers[i]);
  }
  log::info(kLogGrpc, "grpc list_servers response: count: {}, first 10: [{}]", response.servers.size(), first);
  rpc::Response<v1::ListServersResponse> out{std::move(response), {}};
  co_return out;
}

DaemonClientService::Result<v1::ConnectVpnResponse> DaemonClientService::connect_vpn(
    rpc::Request<v1::ConnectVpnRequest> request) const {
  // The connect flow looks up names, changes the firewall and sets up the
  // tunnel, all blocking: it runs on the blocking pool, not on the connection's
  // executor, and on a strand of it: the pool has two threads, and the
  // flow's waits on two things at once (`a || b`) hand cancellation slots
  // between their parts, which must never run on two threads at a time.
  const rpc::BlockingPool* blocking = request.extensions.get<rpc::BlockingPool>();
  asio::thread_pool* pool = blocking != nullptr ? blocking->pool : nullptr;
  auto step = [this](v1::ConnectVpnRequest message) { return connect_step(backend_, std::move(message.server_id)); };
  std::optional<asio::any_io_executor> on_pool;
  if (pool != nullptr) on_pool = asio::make_strand(pool->get_executor());
  co_return co_await handle_rpc_to_completion<v1::ConnectVpnResponse>("connect_vpn", std::move(request), step, on_pool);
}

DaemonClientService::Result<v1::DisconnectVpnResponse> DaemonClientService::disconnect_vpn(
    rpc::Request<v1::DisconnectVpnRequest> request) const {
  rpc::Extensions extensions = request.extensions;
  auto step = [this, &extensions](v1::DisconnectVpnRequest) { return disconnect_step(state_, backend_, extensions); };
  co_return co_await handle_rpc_to_completion<v1::DisconnectVpnResponse>("disconnect_vpn", std::move(request), step);
}

DaemonClientService::Result<v1::SetKillSwitchResponse> DaemonClientService::set_kill_switch(
    rpc::Request<v1::SetKillSwitchRequest> request) const {
  rpc::Extensions extensions = request.extensions;
  auto step = [this, &extensions](v1::SetKillSwitchRequest message) {
    return set_kill_switch_step(state_, backend_, message.enabled, message.allow_lan, extensions);
  };
  co_return co_await handle_rpc_to_completion<v1::SetKillSwitchResponse>("set_kill_switch", std::move(request), step);
}

}  // namespace qorvane::clientd::grpc
