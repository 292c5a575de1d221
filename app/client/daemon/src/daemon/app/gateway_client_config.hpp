#pragma once
// Everything a connection to a gateway API address needs: the addresses in
// the order they are tried, the CA file the TLS connection trusts (read again
// at every connection) and the channel settings. Built once at start-up from
// the daemon's configuration; the service state and the authentication
// manager each hold a copy.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qorvane/client_common/endpoints.hpp"
#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::api {
class GatewayAddressBook;
}

namespace qorvane::clientd::app {

struct GatewayClientConfig {
  std::vector<client_common::GatewayAddress> addresses;
  std::filesystem::path ca_path;
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds request_timeout{10};
  // The token refresh's own limit: it is given longer than a caller waits
  // (a caller goes on with the current token), so a slow provider or a stall
  // of the network does not lose the answer that spent the refresh token.
  std::chrono::seconds refresh_timeout{30};
  std::optional<std::chrono::seconds> tcp_keepalive;
  std::optional<std::chrono::seconds> http2_keep_alive_interval;
  std::optional<std::chrono::seconds> keep_alive_timeout;
  bool keep_alive_while_idle = true;
  bool tcp_nodelay = true;
  // Where connections to the gateway run: a cached client outlives the
  // request that opened it, so the daemon gives the executor of its runtime,
  // not that of a connection thread that ends when its connections are gone.
  // None: the caller's executor.
  std::optional<boost::asio::any_io_executor> executor;
  // The addresses of gateway host names that a handshake proved (and, for a
  // name with none, those its latest lookup before a blocking policy
  // offered), tried at once beside the lookup. None: lookups only.
  std::shared_ptr<api::GatewayAddressBook> address_book;
  // Where keeping a proved address (a file write and a kill-switch commit)
  // runs. None: in place.
  boost::asio::thread_pool* blocking = nullptr;

  // The main address first, then the bootstrap addresses, each normalised,
  // repeats dropped keeping the first, each parsed (an address that does not
  // parse fails with its parse error); the `grpc` table's settings.
  static common::Result<GatewayClientConfig> from_config(const common::config::ClientdConfig& config);

  friend bool operator==(const GatewayClientConfig&, const GatewayClientConfig&) = default;
};

}  // namespace qorvane::clientd::app
