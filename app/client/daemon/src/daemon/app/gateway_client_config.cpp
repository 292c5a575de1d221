/*
 * Builds the gateway connection settings from the daemon's configuration: the main and bootstrap
 * endpoints, each parsed into an address in the order they are tried, then the `grpc` table's
 * timeouts, keep-alive and TCP options.
 */
#include "daemon/app/gateway_client_config.hpp"

#include "qorvane/client_common/endpoints.hpp"

namespace qorvane::clientd::app {

namespace {
// An absent count stays absent; a present one becomes whole seconds.
std::optional<std::chrono::seconds> seconds(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*value));
}
}  // namespace

common::Result<GatewayClientConfig> GatewayClientConfig::from_config(const common::config::ClientdConfig& config) {
  GatewayClientConfig out;
  for (std::string& text :
       client_common::collect_gateway_endpoints(config.gateway.address, config.gateway.bootstrap_addresses)) {
    auto address = client_common::GatewayAddress::parse(std::move(text));
    // The first text that does not parse ends the build with its parse error, and no configuration
    // is returned.
    if (!address.ok()) return std::move(address).error();
    out.addresses.push_back(std::move(address).value());
  }
  out.ca_path = config.server_verification_ca_path;
  out.connect_timeout = *seconds(config.grpc.connect_timeout_secs);
  out.request_timeout = *seconds(config.grpc.request_timeout_secs);
  out.refresh_timeout = *seconds(config.grpc.refresh_timeout_secs);
  // The keep-alive settings stay optional: an unset value leaves the field empty.
  out.tcp_keepalive = seconds(config.grpc.tcp_keepalive_secs);
  out.http2_keep_alive_interval = seconds(config.grpc.http2_keep_alive_interval_secs);
  out.keep_alive_timeout = seconds(config.grpc.keep_alive_timeout_secs);
  out.keep_alive_while_idle = config.grpc.keep_alive_while_idle;
  out.tcp_nodelay = config.grpc.tcp_nodelay;
  return out;
}

}  // namespace qorvane::clientd::app
