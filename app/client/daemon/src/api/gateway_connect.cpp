/*
 * Opens a checked connection to a gateway address: it loads the TLS configuration, accepts only
 * http and https, checks the CA content for https, fills channel and connector options from the
 * settings and waits for the channel to become ready before returning a GatewayClient.
 * connect_with_fallback tries the configured addresses in order and returns the first client that
 * connects, or the last failure.
 */
#include "api/gateway_connect.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/api_error.hpp"
#include "api/tls_connector.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/tls.hpp"

namespace qorvane::clientd::api {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::api";

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }
}  // namespace

boost::asio::awaitable<common::Result<GatewayClient>> connect_to_gateway(const app::GatewayClientConfig& settings,
                                                                         client_common::GatewayAddress address) {
  // The CA file is read for every attempt, before the address is looked at.
  auto tls = common::build_tls_config(settings.ca_path);
  // A broken CA setting fails every attempt as a connect error, even for an http address that
  // would not use it.
  if (!tls) co_return ApiError::connect(std::move(tls).error()).to_error();

  log::info(kLog, "Connecting to gateway at {}", address);

  if (!address.is_https() && address.scheme() != "http") {
    co_return ApiError::connect(common::Error(fmt::format("invalid URI \"{}\": unsupported scheme", address)))
        .to_error();
  }

  std::optional<common::ClientTlsConfig> tls_config;
  if (address.is_https()) {
    // Checked once here so that unusable CA content fails the connect.
    auto ctx = common::make_client_context(*tls, address.host());
    if (!ctx) co_return ApiError::connect(std::move(ctx).error()).to_error();
    // Only https addresses get a TLS configuration; http leaves it empty, so the connector runs
    // without TLS.
    tls_config = std::move(tls).value();
  }

  rpc::ChannelOptions options;
  options.authority = address.authority();
  options.scheme = address.scheme();
  options.connect_timeout = ms(settings.connect_timeout);
  options.request_timeout = ms(settings.request_timeout);
  // The keepalive values are optional; when unset, the channel's own defaults stay.
  if (settings.http2_keep_alive_interval) options.keepalive_interval = ms(*settings.http2_keep_alive_interval);
  if (settings.keep_alive_timeout) options.keepalive_timeout = ms(*settings.keep_alive_timeout);
  options.keepalive_while_idle = settings.keep_alive_while_idle;

  ConnectorOptions connector_options;
  connector_options.tcp_keepalive = settings.tcp_keepalive;
  connector_options.tcp_nodelay = settings.tcp_nodelay;
  connector_options.address_book = settings.address_book;
  connector_options.blocking = settings.blocking;

  // Without an executor in the settings, the channel runs on the executor of the calling
  // coroutine.
  auto executor = settings.executor ? *settings.executor : co_await boost::asio::this_coro::executor;
  rpc::Channel channel(executor, make_gateway_connector(address, std::move(tls_config), settings.ca_path, connector_options),
                       std::move(options));
  // Connect now, not on the first call.
  auto ready = co_await channel.ready();
  if (!ready) {
    co_return ApiError::connect(std::move(ready).error().context("Failed to connect to gateway")).to_error();
  }
  co_return GatewayClient(std::move(channel), std::move(address));
}

boost::asio::awaitable<common::Result<GatewayClient>> connect_with_fallback(const app::GatewayClientConfig& settings) {
  if (settings.addresses.empty()) {
    co_return ApiError::connect(common::Error("No gateway addresses provided")).to_error();
  }
  // Only the last failure is kept and returned; earlier ones are only logged. Because the address
  // list is not empty and every failed attempt sets `kept`, it always holds a value at the end of
  // the loop.
  std::optional<common::Error> kept;
  for (const client_common::GatewayAddress& address : settings.addresses) {
    log::debug(kLog, "Attempting gateway connection: address={}", address);
    auto client = co_await connect_to_gateway(settings, address);
    if (client) co_return std::move(client).value();
    log::warn(kLog, "Failed to connect to gateway at {}: {}", address, client.error().message());
    kept = std::move(client).error();
  }
  co_return std::move(*kept);
}

}  // namespace qorvane::clientd::api
