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

#include "qorvane/common/tls_asio.hpp"
#include "qorvane/rpc/asio_stream.hpp"

namespace qorvane::clientd::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

common::Result<EndpointUri> parse_endpoint_uri(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return common::Error(fmt::format("invalid URI \"{}\": missing scheme", text));
  EndpointUri out;
  for (char c : text.substr(0, sep)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.scheme != "http" && out.scheme != "https") {
    return common::Error(fmt::format("invalid URI \"{}\": unsupported scheme", text));
  }
  std::string_view rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] != '/') {
    return common::Error(fmt::format("invalid URI \"{}\": query or fragment not allowed", text));
  }
  if (authority.find('@') != std::string_view::npos) {
    return common::Error(fmt::format("invalid URI \"{}\": user information not allowed", text));
  }
  out.authority = std::string(authority);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error(fmt::format("invalid URI \"{}\": unclosed '['", text));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error(fmt::format("invalid URI \"{}\": bad authority", text));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) {
        return common::Error(fmt::format("invalid URI \"{}\": IPv6 address needs brackets", text));
      }
    } else {
      host = authority;
    }
  }
  if (host.empty()) return common::Error(fmt::format("invalid URI \"{}\": empty host", text));
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 32 || c == '%' || c == '"' || c == '\\') {
      return common::Error(fmt::format("invalid URI \"{}\": invalid host", text));
    }
  }
  out.host = std::string(host);
  if (port.empty()) {
    out.port = out.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return common::Error(fmt::format("invalid URI \"{}\": invalid port", text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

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

asio::awaitable<common::Result<tcp::socket>> open_tcp(const EndpointUri& uri, const ConnectorOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(uri.host, std::to_string(uri.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return io_error(fmt::format("failed to resolve {}", uri.host), rec);
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return io_error(fmt::format("failed to connect to {}", uri.authority), cec);
  apply_socket_options(socket, options);
  co_return std::move(socket);
}

}  // namespace

rpc::Connector make_gateway_connector(EndpointUri uri, std::optional<common::ClientTlsConfig> tls,
                                      std::filesystem::path ca_path, ConnectorOptions options) {
  // The trust of the first connection, then the CA file read again for each later one.
  struct Trust {
    std::mutex mu;
    std::optional<common::ClientTlsConfig> first;
    std::filesystem::path ca_path;
  };
  auto shared_uri = std::make_shared<const EndpointUri>(std::move(uri));
  auto trust = std::make_shared<Trust>();
  trust->first = std::move(tls);
  trust->ca_path = std::move(ca_path);
  return [shared_uri, trust, options]() -> asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> {
    const EndpointUri& u = *shared_uri;
    auto socket = co_await open_tcp(u, options);
    if (!socket) co_return std::move(socket).error();
    if (u.scheme != "https") {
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
    auto ctx = common::make_asio_client_context(*config, u.host);
    if (!ctx) co_return std::move(ctx).error();
    asio::ssl::stream<tcp::socket> stream(std::move(socket).value(), *ctx);
    if (auto st = common::prepare_client_ssl(stream.native_handle(), u.host); !st) co_return std::move(st).error();
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return io_error("TLS handshake failed", hec);
    co_return std::unique_ptr<rpc::ByteStream>(
        std::make_unique<rpc::AsioStream<asio::ssl::stream<tcp::socket>>>(std::move(stream)));
  };
}

}  // namespace qorvane::clientd::api
