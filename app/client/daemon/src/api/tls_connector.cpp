#include "api/tls_connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <utility>
#include <fmt/format.h>

#include "api/address_book.hpp"
#include "qorvane/common/tls_asio.hpp"
#include "qorvane/rpc/asio_stream.hpp"

namespace qorvane::clientd::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

common::Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return common::Error::with_payload(ec, ec.message()).context(std::string(what));
}

void apply_socket_options(tcp::socket& socket, const ConnectorOptions& options) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(options.tcp_nodelay), ec);
  if (options.tcp_keepalive) {
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    int idle = static_cast<int>(std::max<std::int64_t>(1, options.tcp_keepalive->count()));
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  } else {
    socket.set_option(asio::socket_base::keep_alive(false), ec);
  }
}

asio::awaitable<common::Result<tcp::socket>> open_tcp(const client_common::GatewayAddress& address,
                                                     const ConnectorOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::uint16_t port = address.port_or_default();
  auto [rec, results] = co_await resolver.async_resolve(address.host(), std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (options.address_book && !vpn::IpAddress::parse(address.host())) {
    // What the lookup found is kept; when it found nothing, what an earlier one did.
    std::optional<common::Error> failure;
    if (rec) failure = io_error(fmt::format("failed to resolve {}", address.host()), rec);
    auto addresses = options.address_book->resolve(address.host(), [&]() -> common::Result<std::vector<vpn::IpAddress>> {
      if (failure) return *failure;
      std::vector<vpn::IpAddress> found;
      for (const auto& e : endpoints) {
        if (auto ip = vpn::IpAddress::parse(e.address().to_string())) found.push_back(*ip);
      }
      return found;
    });
    if (!addresses.ok()) co_return std::move(addresses).error();
    endpoints.clear();
    for (const auto& ip : addresses.value()) {
      boost::system::error_code pec;
      const auto parsed = asio::ip::make_address(ip.to_string(), pec);
      if (!pec) endpoints.emplace_back(parsed, port);
    }
  } else if (rec) {
    co_return io_error(fmt::format("failed to resolve {}", address.host()), rec);
  }
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return io_error(fmt::format("failed to connect to {}", address.authority()), cec);
  apply_socket_options(socket, options);
  co_return std::move(socket);
}

}  // namespace

rpc::Connector make_gateway_connector(client_common::GatewayAddress address, std::optional<common::ClientTlsConfig> tls,
                                      std::filesystem::path ca_path, ConnectorOptions options) {
  // The trust of the first connection, then the CA file read again for each later one.
  struct Trust {
    std::mutex mu;
    std::optional<common::ClientTlsConfig> first;
    std::filesystem::path ca_path;
  };
  auto shared_address = std::make_shared<const client_common::GatewayAddress>(std::move(address));
  auto trust = std::make_shared<Trust>();
  trust->first = std::move(tls);
  trust->ca_path = std::move(ca_path);
  return [shared_address, trust, options]() -> asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> {
    const client_common::GatewayAddress& u = *shared_address;
    auto socket = co_await open_tcp(u, options);
    if (!socket) co_return std::move(socket).error();
    if (!u.is_https()) {
      co_return std::unique_ptr<rpc::ByteStream>(
          std::make_unique<rpc::AsioStream<tcp::socket>>(std::move(socket).value()));
    }
    std::optional<common::ClientTlsConfig> config;
    {
      std::lock_guard lock(trust->mu);
      config = std::exchange(trust->first, std::nullopt);
    }
    if (!config) {
      auto reread = common::build_tls_config(trust->ca_path);
      if (!reread) co_return std::move(reread).error();
      config = std::move(reread).value();
    }
    auto ctx = common::make_asio_client_context(*config, u.host());
    if (!ctx) co_return std::move(ctx).error();
    asio::ssl::stream<tcp::socket> stream(std::move(socket).value(), *ctx);
    if (auto st = common::prepare_client_ssl(stream.native_handle(), u.host()); !st) co_return std::move(st).error();
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return io_error("TLS handshake failed", hec);
    co_return std::unique_ptr<rpc::ByteStream>(
        std::make_unique<rpc::AsioStream<asio::ssl::stream<tcp::socket>>>(std::move(stream)));
  };
}

}  // namespace qorvane::clientd::api
