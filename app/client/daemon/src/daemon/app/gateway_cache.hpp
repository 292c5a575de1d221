#pragma once
// The service state's cached gateway client: get-or-create, invalidate and
// reconnect. Callers receive copies; copies share one connection. A client
// whose call failed for the network is not handed out again: the next
// caller connects afresh (and so looks the gateway's name up again).

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/gateway_client.hpp"
#include "daemon/app/service_state.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::app {

// The cached client, or (when the cache is empty) the first configured address
// that connects, cached. The cache's lock is held across that connect, so
// concurrent callers share one connection.
boost::asio::awaitable<common::Result<api::GatewayClient>> gateway_client(ServiceState& state);

// The routes changed (the tunnel came up or went): every gateway connection
// the daemon keeps, the cache's and the authentication manager's, is dropped
// by abort (see api::GatewaySlot::drop), so nothing queued on it reaches the
// provider later and the next call connects afresh. Returns at once.
void drop_gateway_connections(ServiceState& state);

// Empties the cache, and drops the authentication manager's connection too
// (drop_gateway_connections). Never fails.
boost::asio::awaitable<void> invalidate_gateway_client(ServiceState& state);

// Connects a new client to exactly `address` (no fallback) and caches it in
// place of whatever the cache holds; a failure leaves the cache as it was.
boost::asio::awaitable<common::Result<api::GatewayClient>> reconnect_gateway_client(
    ServiceState& state, client_common::GatewayAddress address);

}  // namespace qorvane::clientd::app
