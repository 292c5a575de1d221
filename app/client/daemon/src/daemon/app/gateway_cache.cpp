/*
 * Manages cached gateway connections around changes of the routes and of the firewall policy.
 * gateway_client fetches or creates the shared client through the slot in ServiceState. The drop,
 * retire and cut helpers let go of the main client and the sign-in and refresh clients.
 * RouteChange is a move-only guard: begin holds the auth refresh lock, waiting while a refresh is
 * on the wire, and raises route_changes_under_way; end raises route_changes_ended and releases the
 * lock. A RouteChangeMark taken before a call lets the interruption checks tell whether a failure
 * came from a route change, so the call can be made again.
 */
#include "daemon/app/gateway_cache.hpp"

#include <utility>

#include "api/gateway_connect.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::app";
}

boost::asio::awaitable<common::Result<api::GatewayClient>> gateway_client(ServiceState& state) {
  const GatewayClientConfig& settings = state.gateway_settings;
  auto connect = [&settings] { return api::connect_with_fallback(settings); };
  auto on_dead = [](const client_common::GatewayAddress& address) {
    log::info(kLog, "Cached gateway client lost its connection; connecting afresh: address={}", address);
  };
  // A connect that a change of the routes gave up is made again once that change is complete.
  api::GatewaySlot::Settled settled = [&state] { return route_change_done(state); };
  // got->fresh tells whether the slot connected just now or handed back its kept client; only the
  // log line differs between the two.
  auto got = co_await state.gateway_client.get(std::move(connect), std::move(on_dead), std::move(settled));
  if (!got.ok()) co_return std::move(got).error();
  if (got->fresh) {
    log::info(kLog, "Caching new gateway client: address={}", got->client.address);
  } else {
    log::debug(kLog, "Using cached gateway client: address={}", got->client.address);
  }
  co_return std::move(got).value().client;
}

void drop_gateway_connections(ServiceState& state) {
  if (auto dropped = state.gateway_client.drop()) {
    log::debug(kLog, "Invalidating cached gateway client: address={}", *dropped);
  } else {
    log::debug(kLog, "Invalidating cached gateway client: cache already empty");
  }
  // Without an auth manager, only the main cached client is dropped.
  if (!state.auth) return;
  if (auto dropped = state.auth->gateway_client.drop()) {
    log::debug(kLog, "Dropped the sign-in gateway connection: address={}", *dropped);
  }
  state.auth->drop_refresh_connection();
}

// Unlike drop_gateway_connections, this leaves the main and sign-in clients alone and drops only
// the refresh_client slot.
void cut_refresh_of_a_lost_tunnel(ServiceState& state) {
  if (!state.auth) return;
  if (auto dropped = state.auth->refresh_client.drop()) {
    log::debug(kLog, "Dropped the token refresh gateway connection of the lost tunnel: address={}", *dropped);
  }
}

void drop_sign_in_connections_to(ServiceState& state, const client_common::GatewayAddress& address) {
  if (!state.auth) return;
  // Only connections to the address whose call died are dropped; a sign-in or refresh client kept
  // for another address stays.
  if (const auto kept = state.auth->gateway_client.current(); kept && kept->address == address) {
    if (state.auth->gateway_client.drop()) {
      log::info(kLog, "Dropped the sign-in gateway connection to {} after a call on another one to it died", address);
    }
  }
  if (const auto kept = state.auth->refresh_client.current(); kept && kept->address == address) {
    state.auth->drop_refresh_connection();
  }
}

void retire_gateway_connections(ServiceState& state) {
  // Unlike drop_gateway_connections, this retires the three slots instead of dropping them and
  // does not call drop_refresh_connection.
  if (auto retired = state.gateway_client.retire()) {
    log::debug(kLog, "Letting the cached gateway client go after a change of the policy: address={}", *retired);
  }
  if (!state.auth) return;
  state.auth->gateway_client.retire();
  state.auth->refresh_client.retire();
}

void after_policy_commit(ServiceState& state) {
  // Nothing happens without an enabled kill switch; commit_needs_fresh_connections then decides
  // whether the kept connections survive the new policy.
  if (!state.kill_switch || !state.kill_switch->status().enabled) return;
  if (!state.kill_switch->commit_needs_fresh_connections()) {
    log::debug(kLog, "The kept gateway connections stay across the change of the policy: it admits them");
    return;
  }
  retire_gateway_connections(state);
}

// Moving hands over state_ and the lock guard; the source's null state_ makes its end() do
// nothing, so each change ends exactly once.
RouteChange::RouteChange(RouteChange&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), refreshes_(std::move(other.refreshes_)) {}

RouteChange& RouteChange::operator=(RouteChange&& other) noexcept {
  if (this != &other) {
    // The target's own change is ended first, so its counters and lock are released before it
    // takes over the other's.
    end();
    state_ = std::exchange(other.state_, nullptr);
    refreshes_ = std::move(other.refreshes_);
  }
  return *this;
}

RouteChange::~RouteChange() { end(); }

namespace {
void log_waiting() { log::info(kLog, "Waiting for the token refresh on the wire to end before changing the routes or the firewall policy"); }
}  // namespace

boost::asio::awaitable<RouteChange> RouteChange::begin(ServiceState& state) {
  RouteChange change;
  if (state.auth) {
    // try_lock is tried first so that the wait is logged only when a refresh really holds the
    // lock.
    if (auto free = state.auth->refresh_lock.try_lock()) {
      change.refreshes_ = std::move(*free);
    } else {
      log_waiting();
      change.refreshes_ = co_await state.auth->hold_refreshes();
    }
  }
  change.state_ = &state;
  // The change counts as under way only once the refresh lock is held.
  state.route_changes_under_way.fetch_add(1);
  co_return change;
}

// Works like begin but gives up at `deadline`: with the lock busy and the deadline reached, it
// returns nullopt without waiting. With 300 ms left, it waits at most 300 ms. Without auth it
// always succeeds.
boost::asio::awaitable<std::optional<RouteChange>> RouteChange::begin_by(
    ServiceState& state, std::chrono::steady_clock::time_point deadline) {
  RouteChange change;
  if (state.auth) {
    std::optional<common::AsyncMutex::Guard> held = state.auth->refresh_lock.try_lock();
    if (!held) {
      log_waiting();
      // duration_cast truncates, so less than 1 ms left counts as no time and the wait is skipped.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) held = co_await state.auth->hold_refreshes_for(left);
    }
    if (!held) co_return std::nullopt;
    change.refreshes_ = std::move(*held);
  }
  change.state_ = &state;
  state.route_changes_under_way.fetch_add(1);
  co_return std::optional<RouteChange>(std::move(change));
}

// Drops every gateway connection and then ends the change; it does nothing on a change that was
// already ended or moved from.
void RouteChange::renew() {
  if (!state_) return;
  drop_gateway_connections(*state_);
  end();
}

void RouteChange::end() {
  if (!state_) return;
  ServiceState& state = *std::exchange(state_, nullptr);
  // Counted as ended before it stops counting as under way: a call that
  // checks meanwhile sees one or the other.
  state.route_changes_ended.fetch_add(1);
  state.route_changes_under_way.fetch_sub(1);
  refreshes_.unlock();
}

RouteChangeMark route_change_mark(ServiceState& state) {
  // The mark pairs the slot's drop count with the count of ended changes; changed_since compares
  // both later.
  return RouteChangeMark{state.gateway_client.drops(), state.route_changes_ended.load()};
}

namespace {
bool changed_since(ServiceState& state, RouteChangeMark before) {
  // Under way: the call may have failed on routes already changed whose
  // connections the change has not dropped yet. Ended since the call began:
  // the call may have been made while it went in and failed only after it.
  return state.route_changes_under_way.load() > 0 || state.gateway_client.drops() != before.drops ||
         state.route_changes_ended.load() != before.ended;
}
}  // namespace

bool interrupted_by_route_change(ServiceState& state, RouteChangeMark before, const api::GatewayClient& client) {
  // A retry is asked for only when something changed since the mark and the client's channel was
  // aborted; any other failure stands as it is.
  if (!changed_since(state, before) || !client.channel.aborted()) return false;
  log::info(kLog, "A change of the routes ended a call on the cached gateway connection; making it again: address={}",
            client.address);
  return true;
}

bool connect_cut_by_route_change(ServiceState& state, RouteChangeMark before) {
  // No aborted check applies here: any change since the mark counts, because the connection was
  // never finished.
  if (!changed_since(state, before)) return false;
  log::info(kLog, "A change of the routes ended a connection to the gateway while it was made; making it again");
  return true;
}

boost::asio::awaitable<void> route_change_done(ServiceState& state) {
  // Each change holds the refreshes back for its whole span.
  if (!state.auth) co_return;
  // Acquiring hold_refreshes and releasing it when the coroutine returns waits until no change
  // still holds the refreshes back.
  auto hold = co_await state.auth->hold_refreshes();
}

boost::asio::awaitable<void> invalidate_gateway_client(ServiceState& state) {
  drop_gateway_connections(state);
  co_return;
}

boost::asio::awaitable<common::Result<api::GatewayClient>> reconnect_gateway_client(
    ServiceState& state, client_common::GatewayAddress address) {
  log::info(kLog, "Reconnecting cached gateway client: address={}", address);
  // The drop count is read before connecting, so store can be matched against drops made while the
  // connect ran.
  const std::uint64_t drops = state.gateway_client.drops();
  auto client = co_await api::connect_to_gateway(state.gateway_settings, address);
  if (!client.ok()) co_return std::move(client).error();
  // Not kept when the routes changed meanwhile (its connection is then aborted
  // and the client connects again on its next call).
  state.gateway_client.store(client.value(), drops);
  co_return std::move(client).value();
}

}  // namespace qorvane::clientd::app
