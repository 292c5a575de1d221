#include "api/gateway_client.hpp"

#include "api/api_error.hpp"

namespace qorvane::clientd::api {

namespace {
common::Error not_ready(std::string_view op) {
  return ApiError::prepare_request(op, common::Error("not implemented yet")).to_error();
}
}  // namespace

GatewayClient::GatewayClient(rpc::Channel ch, std::string addr)
    : channel(ch),
      auth_service(ch),
      info_service(ch),
      pay_service(ch),
      disco_service(ch),
      gateway_service(ch),
      address(std::move(addr)) {}

bool GatewayClient::is_secure() const noexcept { return address.rfind("https://", 0) == 0; }

boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> GatewayClient::login(std::string, std::string,
                                                                                  PowSolver) const {
  co_return not_ready("login");
}
boost::asio::awaitable<common::Result<auth::v1::AuthTokens>> GatewayClient::refresh_token(std::string) const {
  co_return not_ready("refresh token");
}
boost::asio::awaitable<common::Result<disco::v1::ListGatewaysResponse>> GatewayClient::list_gateways(
    std::optional<std::string>, std::optional<std::uint32_t>) const {
  co_return not_ready("list_gateways");
}
boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> GatewayClient::connect_vpn(
    gateway::v1::ConnectVpnRequest, std::string) const {
  co_return not_ready("connect_vpn");
}
boost::asio::awaitable<common::Result<std::string>> GatewayClient::get_my_ip() const {
  co_return not_ready("get_my_ip");
}
boost::asio::awaitable<common::Result<info::v1::GetProfileResponse>> GatewayClient::get_profile(std::string) const {
  co_return not_ready("get_profile");
}
boost::asio::awaitable<common::Result<pay::v1::GetActiveSubscriptionResponse>> GatewayClient::get_active_subscription(
    std::string) const {
  co_return not_ready("get_active_subscription");
}

common::Result<std::string> bearer_value(std::string_view operation, std::string_view access_token) {
  std::string value = "Bearer ";
  value.append(access_token);
  for (unsigned char c : value) {
    if ((c < 32 && c != 9) || c == 127) {
      return ApiError::prepare_request(operation, common::Error("invalid authorization metadata")).to_error();
    }
  }
  return value;
}

}  // namespace qorvane::clientd::api
