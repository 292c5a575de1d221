#pragma once
// The service state's cached gateway client: get-or-create, invalidate and
// reconnect. Callers receive copies; copies share one connection. A client
// whose call failed for the network is not handed out again: the next
// caller connects afresh (and so looks the gateway's name up again).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/gateway_client.hpp"
#include "daemon/app/service_state.hpp"
#include "qorvane/common/async_lock.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::app {

// The cached client, or (when the cache is empty) the first configured address
// that connects, cached. The cache's lock is held across that connect, so
// concurrent callers share one connection.
boost::asio::awaitable<common::Result<api::GatewayClient>> gateway_client(ServiceState& state);

// The routes changed (the tunnel came up or went): every gateway connection
// the daemon keeps, the cache's and the authentication manager's, is dropped
// by abort (see api::GatewaySlot::drop), so nothing queued on it reaches the
// provider later and the next call connects afresh. A token refresh on the
// wire is never cut: it runs to its answer or its own deadline, whoever
// waited for it, and its connection is dropped then (see
// auth::AuthManager::drop_refresh_connection); the changes that strand
// connections wait for it first (RouteChange), so only one made without
// waiting (a connect's rollback past its limit or at the daemon's stop, the
// drop after a connect) meets one. Returns at once.
void drop_gateway_connections(ServiceState& state);

// Once the tunnel was lost: the routes a refresh on the wire went out by are
// gone, so its answer cannot come back; its connection is dropped at once,
// refresh or not (it fails now, not at its deadline while holding the next
// changes of the routes back).
void cut_refresh_of_a_lost_tunnel(ServiceState& state);

// Every gateway connection the daemon keeps is let go without an abort (see
// api::GatewaySlot::retire), so calls under way (a token refresh, a
// connect's ConnectVpn) run to their end and the next calls connect afresh.
// Returns at once.
void retire_gateway_connections(ServiceState& state);

// A change of the kill switch's policy alone is in force (the routes stay):
// the kept gateway connections stay too, unless the firewall's commits need
// fresh ones (killswitch::FirewallAdapter::commit_needs_fresh_connections),
// when they are let go (retire_gateway_connections). With the kill switch
// off no table went in and nothing changes. Returns at once.
void after_policy_commit(ServiceState& state);

// The gate in front of every change the daemon makes that can strand its
// gateway connections: a change of the routes (the narrowing to the
// WireGuard endpoint, the tunnel coming up or going, a failed connect's
// rollback), from before the change until the policy for it is in force. (A
// change of the kill switch's policy alone needs none: every policy admits
// the daemon's own connections, see after_policy_commit.) Token refreshes are
// held back for its whole span (auth::AuthManager::hold_refreshes; beginning
// waits for a refresh on the wire to end, so that none is cut), and a
// gateway call that fails for the network meanwhile counts as cut by it
// (interrupted_by_route_change). Move-only; ends at end(), renew() or
// destruction. Lock order: the DNS lock, then this.
class RouteChange {
 public:
  RouteChange() = default;
  RouteChange(RouteChange&& other) noexcept;
  RouteChange& operator=(RouteChange&& other) noexcept;
  RouteChange(const RouteChange&) = delete;
  RouteChange& operator=(const RouteChange&) = delete;
  ~RouteChange();

  static boost::asio::awaitable<RouteChange> begin(ServiceState& state);
  // As begin, giving up at `deadline` (nothing held then).
  static boost::asio::awaitable<std::optional<RouteChange>> begin_by(ServiceState& state,
                                                                     std::chrono::steady_clock::time_point deadline);
  void end();
  // Ends the change once the gateway connections it may have stranded are
  // dropped (drop_gateway_connections): the next calls connect afresh, under
  // the new policy, and connection tracking sees each new connection from its
  // first packet. (A table that goes in while a flow is under way may take
  // the server's answer for that flow's first packet; its later replies then
  // no longer count as replies and are dropped.)
  void renew();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  ServiceState* state_ = nullptr;
  common::AsyncMutex::Guard refreshes_;
};

// Where the changes of the routes stood when a call began: the cache's drops
// and the changes ended so far.
struct RouteChangeMark {
  std::uint64_t drops = 0;
  std::uint64_t ended = 0;
};
RouteChangeMark route_change_mark(ServiceState& state);

// True (logged) when `client`'s call failed for the network (its connection
// aborted) and the routes changed since `before` (a drop, or a change that
// ended: one under way when the call began), or are changing now.
bool interrupted_by_route_change(ServiceState& state, RouteChangeMark before, const api::GatewayClient& client);

// True (logged) when the routes or the policy changed since `before`, or are
// changing now: a connection to the gateway that failed meanwhile may have
// been stranded by the change while it was made.
bool connect_cut_by_route_change(ServiceState& state, RouteChangeMark before);

// Returns once no change of the routes is under way.
boost::asio::awaitable<void> route_change_done(ServiceState& state);

// A call on the cached connection to `address` died with its connection (a
// gateway that went silent or moved): the authentication manager's kept
// connections to the same address are let go too, so that the next sign-in
// or refresh connects afresh (and so looks the name up again) rather than
// wait out its own call on a dead connection. A refresh on the wire keeps its
// connection to its end (auth::AuthManager::drop_refresh_connection).
void drop_sign_in_connections_to(ServiceState& state, const client_common::GatewayAddress& address);

// Reads on the cached client (the server list, the account details): a read
// that the daemon's own change of the routes cut (its connection dropped by
// drop_gateway_connections while the call was under way, or failing to be
// made while the change went in, also when it fails only once the change has
// ended) is made again on a fresh connection once the change is done,
// instead of failing; changes that follow one another
// (connects and disconnects in a row) may cut it again, up to
// kReadAttempts tries in all. `call` takes the client and gives a
// common::Result.
inline constexpr int kReadAttempts = 4;
template <class Call>
auto read_on_gateway(ServiceState& state, Call call) -> decltype(call(std::declval<api::GatewayClient>())) {
  for (int attempt = 1;; ++attempt) {
    const RouteChangeMark before = route_change_mark(state);
    auto client = co_await gateway_client(state);
    if (!client.ok()) {
      if (attempt == kReadAttempts || !connect_cut_by_route_change(state, before)) co_return std::move(client).error();
      co_await route_change_done(state);
      continue;
    }
    const api::GatewayClient handle = std::move(client).value();
    auto out = co_await call(handle);
    if (out.ok()) co_return out;
    if (attempt < kReadAttempts && interrupted_by_route_change(state, before, handle)) {
      // Made again once the change (routes and their policy) is complete.
      co_await route_change_done(state);
      continue;
    }
    if (handle.channel.aborted() && state.route_changes_under_way.load() == 0) {
      drop_sign_in_connections_to(state, handle.address);
    }
    co_return out;
  }
}

// Empties the cache, and drops the authentication manager's connection too
// (drop_gateway_connections). Never fails.
boost::asio::awaitable<void> invalidate_gateway_client(ServiceState& state);

// Connects a new client to exactly `address` (no fallback) and caches it in
// place of whatever the cache holds; a failure leaves the cache as it was.
boost::asio::awaitable<common::Result<api::GatewayClient>> reconnect_gateway_client(
    ServiceState& state, client_common::GatewayAddress address);

}  // namespace qorvane::clientd::app
