#pragma once
// The service state's cached gateway client: get-or-create, invalidate and
// reconnect. Callers receive copies; copies share one connection.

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

// Empties the cache. Never fails.
boost::asio::awaitable<void> invalidate_gateway_client(ServiceState& state);

// Connects a new client to exactly `address` (no fallback) and caches it in
// place of whatever the cache holds; a failure leaves the cache as it was.
boost::asio::awaitable<common::Result<api::GatewayClient>> reconnect_gateway_client(
    ServiceState& state, client_common::GatewayAddress address);

}  // namespace qorvane::clientd::app
