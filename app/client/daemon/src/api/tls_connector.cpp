#include "api/tls_connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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

using Stream = std::unique_ptr<rpc::ByteStream>;

// One address: TCP, then, with `tls`, the TLS handshake that checks the address's host name.
asio::awaitable<common::Result<Stream>> open_stream(const tcp::endpoint& endpoint,
                                                   const client_common::GatewayAddress& address,
                                                   asio::ssl::context* tls, const ConnectorOptions& options) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    const bool literal = vpn::IpAddress::parse(address.host()).has_value();
    co_return io_error(literal ? fmt::format("failed to connect to {}", address.authority())
                               : fmt::format("failed to connect to {} at {}", address.authority(),
                                             endpoint.address().to_string()),
                       cec);
  }
  apply_socket_options(socket, options);
  if (tls == nullptr) co_return Stream(std::make_unique<rpc::AsioStream<tcp::socket>>(std::move(socket)));
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  if (auto st = common::prepare_client_ssl(stream.native_handle(), address.host()); !st) co_return std::move(st).error();
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return io_error("TLS handshake failed", hec);
  co_return Stream(std::make_unique<rpc::AsioStream<asio::ssl::stream<tcp::socket>>>(std::move(stream)));
}

// The addresses tried so far by one connection, and the last one's error.
struct Attempts {
  std::vector<vpn::IpAddress> tried;
  std::optional<common::Error> last;
};

// Tries each of `addresses` not tried yet, in order: the first stream that opens, with its address.
asio::awaitable<std::optional<std::pair<Stream, vpn::IpAddress>>> try_each(
    const std::vector<vpn::IpAddress>& addresses, const client_common::GatewayAddress& address,
    asio::ssl::context* tls, const ConnectorOptions& options, Attempts& attempts) {
  for (const vpn::IpAddress& ip : addresses) {
    if (std::find(attempts.tried.begin(), attempts.tried.end(), ip) != attempts.tried.end()) continue;
    attempts.tried.push_back(ip);
    boost::system::error_code pec;
    const auto parsed = asio::ip::make_address(ip.to_string(), pec);
    if (pec) continue;
    const tcp::endpoint endpoint(parsed, address.port_or_default());
    auto stream = co_await open_stream(endpoint, address, tls, options);
    if (stream.ok()) co_return std::make_pair(std::move(stream).value(), ip);
    attempts.last = std::move(stream).error();
  }
  co_return std::nullopt;
}

// The answer of `lookup` once it has ended; none when the wait was cancelled
// (the channel's connect timeout). The lookup blocks a thread of its own;
// this only looks at it now and then.
asio::awaitable<std::optional<PendingLookup::Answer>> wait_for(std::shared_ptr<PendingLookup> lookup) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto answer = lookup->answer()) co_return answer;
    timer.expires_after(std::chrono::milliseconds(25));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

// The system's lookup through Asio: every address, or the error.
asio::awaitable<PendingLookup::Answer> resolve(const client_common::GatewayAddress& address) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(address.host(), std::to_string(address.port_or_default()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return io_error(fmt::format("failed to resolve {}", address.host()), rec);
  std::vector<vpn::IpAddress> found;
  for (const auto& r : results) {
    if (auto ip = vpn::IpAddress::parse(r.endpoint().address().to_string())) found.push_back(*ip);
  }
  co_return found;
}

// A stream to the gateway at `address`. An address literal is tried as it
// is. A host name with a book: its candidates at once, while its lookup runs
// beside them; then what the lookup found that was not tried; an address
// whose handshake verified the name is kept (on the blocking pool). Without
// a book: the lookup's addresses.
asio::awaitable<common::Result<Stream>> open_gateway_stream(const client_common::GatewayAddress& address,
                                                           asio::ssl::context* tls, const ConnectorOptions& options) {
  Attempts attempts;
  const std::optional<vpn::IpAddress> literal = vpn::IpAddress::parse(address.host());
  std::optional<std::pair<Stream, vpn::IpAddress>> opened;
  if (literal) {
    const std::vector<vpn::IpAddress> only{*literal};
    opened = co_await try_each(only, address, tls, options, attempts);
  } else if (!options.address_book) {
    auto found = co_await resolve(address);
    if (!found.ok()) co_return std::move(found).error();
    opened = co_await try_each(found.value(), address, tls, options, attempts);
  } else {
    const std::shared_ptr<GatewayAddressBook> book = options.address_book;
    auto lookup = book->look_up(address.host(), address.port_or_default());
    const std::vector<vpn::IpAddress> candidates = book->candidates(address.host());
    opened = co_await try_each(candidates, address, tls, options, attempts);
    if (!opened) {
      auto answer = co_await wait_for(lookup);
      if (!answer) co_return common::Error(fmt::format("the lookup of {} did not end in time", address.host()));
      if (!answer->ok() || answer->value().empty()) {
        if (attempts.last) co_return std::move(*attempts.last);
        common::Error error = answer->ok() ? common::Error("no addresses") : std::move(*answer).error();
        co_return std::move(error).context(
            fmt::format("no addresses of {} are kept from an earlier lookup", address.host()));
      }
      const std::vector<vpn::IpAddress> found = answer->value();
      opened = co_await try_each(found, address, tls, options, attempts);
    }
    if (opened && tls != nullptr) {
      // The handshake verified the name at this address: it has proved itself.
      keep_verified(book, options.blocking, address.host(), opened->second);
    }
  }
  if (opened) co_return std::move(opened->first);
  if (attempts.last) co_return std::move(*attempts.last);
  co_return common::Error(fmt::format("no addresses resolved for {}", address.host()));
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
    if (!u.is_https()) co_return co_await open_gateway_stream(u, nullptr, options);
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
    co_return co_await open_gateway_stream(u, &ctx.value(), options);
  };
}

}  // namespace qorvane::clientd::api
