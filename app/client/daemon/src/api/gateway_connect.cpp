#include "api/gateway_connect.hpp"

#include "api/api_error.hpp"

namespace qorvane::clientd::api {

boost::asio::awaitable<common::Result<GatewayClient>> connect_to_gateway(const app::GatewayClientConfig&,
                                                                         std::string) {
  co_return ApiError::connect(common::Error("not implemented yet")).to_error();
}

boost::asio::awaitable<common::Result<GatewayClient>> connect_with_fallback(const app::GatewayClientConfig&) {
  co_return ApiError::connect(common::Error("No gateway addresses provided")).to_error();
}

}  // namespace qorvane::clientd::api
