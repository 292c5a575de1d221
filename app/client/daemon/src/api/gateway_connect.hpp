#pragma once
// Opening gateway clients: one address (connect_to_gateway), or the
// configured addresses in order until one connects (connect_with_fallback).
// Both connect eagerly and fail only with ApiError::Connect (as the payload
// of the returned error chain). The CA file is read again for every attempt.
//
// The channel of a returned client opens a new connection on its next call
// when the old one dropped.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/gateway_client.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::api {

// `address`: "https://host[:port]" (TLS, trusting only the CA file) or
// "http://host[:port]" (plain; no credentials are ever sent on it); any other
// scheme fails (after the CA file is read). Runs on the calling coroutine's executor.
boost::asio::awaitable<common::Result<GatewayClient>> connect_to_gateway(const app::GatewayClientConfig& settings,
                                                                         client_common::GatewayAddress address);

// Tries settings.addresses in order; the first client that connects, else
// the last address's error; no addresses: "No gateway addresses provided".
boost::asio::awaitable<common::Result<GatewayClient>> connect_with_fallback(const app::GatewayClientConfig& settings);

}  // namespace qorvane::clientd::api
