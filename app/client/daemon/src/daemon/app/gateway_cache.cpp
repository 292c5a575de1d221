#include "daemon/app/gateway_cache.hpp"

#include "api/gateway_connect.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::app";
}

boost::asio::awaitable<common::Result<api::GatewayClient>> gateway_client(ServiceState& state) {
  auto guard = co_await state.gateway_client_mutex.lock();
  if (state.gateway_client) {
    log::debug(kLog, "Using cached gateway client: address={}", state.gateway_client->address);
    co_return *state.gateway_client;
  }
  auto client = co_await api::connect_with_fallback(state.gateway_settings);
  if (!client.ok()) co_return std::move(client).error();
  log::info(kLog, "Caching new gateway client: address={}", client->address);
  state.gateway_client.emplace(client.value());
  co_return std::move(client).value();
}

boost::asio::awaitable<void> invalidate_gateway_client(ServiceState& state) {
  auto guard = co_await state.gateway_client_mutex.lock();
  if (state.gateway_client) {
    log::debug(kLog, "Invalidating cached gateway client: address={}", state.gateway_client->address);
  } else {
    log::debug(kLog, "Invalidating cached gateway client: cache already empty");
  }
  state.gateway_client.reset();
}

boost::asio::awaitable<common::Result<api::GatewayClient>> reconnect_gateway_client(
    ServiceState& state, client_common::GatewayAddress address) {
  log::info(kLog, "Reconnecting cached gateway client: address={}", address);
  auto client = co_await api::connect_to_gateway(state.gateway_settings, address);
  if (!client.ok()) co_return std::move(client).error();
  auto guard = co_await state.gateway_client_mutex.lock();
  state.gateway_client.emplace(client.value());
  co_return std::move(client).value();
}

}  // namespace qorvane::clientd::app
