#include "daemon/app/connection_end.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/app/gateway_cache.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/rpc/blocking_pool.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogApp = "qorvane_clientd::daemon::app";
}  // namespace

asio::awaitable<common::Status> end_connection(std::shared_ptr<ServiceState> state,
                                               std::shared_ptr<grpc::Backend> backend, rpc::Extensions extensions,
                                               ConnectionEnd end) {
  using Cause = ConnectionEnd::Cause;
  // A connect that comes meanwhile begins once this end is done (the stop
  // waits for nothing: a connect then ends at once).
  common::AsyncMutex::Guard end_guard;
  if (end.cause != Cause::Shutdown) end_guard = co_await state->connection_end_mutex.lock();
  auto dns_guard = co_await state->dns_mutex.lock();
  if (end.cause == Cause::TunnelLost) {
    // A disconnect or a failed connect's rollback came first: that connection is gone already.
    if (!backend->vpn_is_current(end.generation)) co_return common::Status{};
    log::error(kLogApp, "VPN tunnel lost ({}); disconnecting", end.how);
  } else if (end.cause == Cause::Shutdown) {
    if (backend->vpn_state() == vpn::VpnState::Disconnected) co_return common::Status{};
    log::info(kLogApp, "Daemon stopping; removing the VPN tunnel");
  }
  std::optional<std::string> interface_name;
  if (auto info = backend->connection_info(); info && !info->interface.empty()) interface_name = info->interface;
  // The DNS goes back while the interface still exists; its failure is told last.
  std::optional<common::Error> revert_failed;
  if (interface_name) {
    auto reverted = co_await state->dns->revert(*interface_name);
    if (!reverted.ok()) revert_failed = std::move(reverted).error();
  }
  // A disconnect changes the routes only once a token refresh on the wire has
  // ended (within its own deadline), and the refreshes after it go out on
  // fresh connections once the policy for the new routes is in force. A lost tunnel has changed them already; at shutdown
  // the caller waits for the refresh within the stop's limit.
  RouteChange change;
  if (end.cause == Cause::Disconnect && backend->vpn_state() != vpn::VpnState::Disconnected) {
    change = co_await RouteChange::begin(*state);
    // The gateway connections made through the tunnel are aborted while it
    // can still carry their resets to the provider, which may then let go of
    // each at once (a TLS handshake under way among them); aborted once the
    // tunnel is gone, their resets would leave by the LAN with the tunnel's
    // address and never reach it. A copy of one handed out before opens no
    // connection of its own (rpc::Channel::drop). What begins meanwhile goes
    // with the drop below. With no tunnel yet (a connect still talking to
    // the provider) none runs through one: they go with that drop too, once
    // the attempt has ended, so that the connect whose call they cut says a
    // disconnect cancelled it and this disconnect is the one that ends it.
    if (interface_name) drop_gateway_connections(*state);
  }
  // Releasing the tunnel and changing the firewall block: off the caller's thread.
  std::function<common::Result<std::uint64_t>()> release;
  if (end.cause == Cause::TunnelLost) {
    release = [backend, generation = end.generation]() -> common::Result<std::uint64_t> {
      if (auto reset = backend->vpn_reset_attempt(generation)) return *reset;
      return common::Error("Not connected");
    };
  } else {
    release = [backend] { return backend->vpn_disconnect(); };
  }
  // From here a change of the kill switch commits the blocked policy: the
  // connected one would name an interface that goes with the tunnel.
  if (state->kill_switch && end.cause != Cause::Shutdown) state->kill_switch->tunnel_going();
  auto ended = co_await rpc::run_blocking(extensions, std::move(release));
  dns_guard.unlock();
  if (!ended.ok()) {
    // The connection a lost tunnel belonged to ended meanwhile, through its own steps.
    if (end.cause == Cause::TunnelLost) co_return common::Status{};
    co_return ended.error();
  }
  if (end.cause == Cause::Shutdown) {
    if (revert_failed) co_return *revert_failed;
    co_return common::Status{};
  }
  log::info(kLogApp, "VPN disconnected; invalidating cached gateway client");
  if (end.cause == Cause::TunnelLost) cut_refresh_of_a_lost_tunnel(*state);
  co_await backend->invalidate_gateway_client();
  const std::uint64_t generation = ended.value();
  auto block = [backend, generation] { return backend->apply_disconnected(generation); };
  if (auto st = co_await rpc::run_blocking(extensions, std::move(block)); !st.ok()) co_return st;
  // The routes and the policy for them are in place: refreshes go on.
  change.end();
  if (revert_failed) co_return *revert_failed;
  co_return common::Status{};
}

namespace {

asio::awaitable<void> end_lost_connection(std::weak_ptr<ServiceState> weak_state,
                                          std::weak_ptr<grpc::Backend> weak_backend, rpc::Extensions extensions,
                                          std::uint64_t generation, std::string how) {
  auto state = weak_state.lock();
  auto backend = weak_backend.lock();
  if (!state || !backend) co_return;
  ConnectionEnd end{ConnectionEnd::Cause::TunnelLost, generation, std::move(how)};
  auto ended = co_await end_connection(state, backend, std::move(extensions), std::move(end));
  if (!ended.ok()) {
    log::error(kLogApp, "Failed to take down the connection of the lost VPN tunnel: {}", ended.error().message());
  }
}

}  // namespace

void watch_tunnel_loss(const std::shared_ptr<ServiceState>& state, const std::shared_ptr<grpc::Backend>& backend,
                       asio::any_io_executor executor, asio::thread_pool* blocking) {
  // Weak: the VPN manager that keeps this handler belongs to the state.
  std::weak_ptr<ServiceState> weak_state = state;
  std::weak_ptr<grpc::Backend> weak_backend = backend;
  rpc::Extensions extensions;
  extensions.insert(rpc::BlockingPool{blocking});
  auto on_lost = [weak_state, weak_backend, executor, extensions](std::uint64_t generation, std::string how) {
    asio::co_spawn(executor, end_lost_connection(weak_state, weak_backend, extensions, generation, std::move(how)),
                   asio::detached);
  };
  state->vpn->on_tunnel_lost(std::move(on_lost));
}

}  // namespace qorvane::clientd::app
