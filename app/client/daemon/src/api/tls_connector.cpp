#include "api/tls_connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <fmt/format.h>

#include "api/address_book.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/tls_asio.hpp"
#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/rpc/asio_stream.hpp"

namespace qorvane::clientd::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "qorvane_clientd::api::tls_connector";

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

// Set once at start, before any thread.
std::function<std::shared_ptr<void>(std::uint16_t)>& own_port_admission() {
  static std::function<std::shared_ptr<void>(std::uint16_t)> admit;
  return admit;
}

// Gives a gateway connection's socket the daemon's own mark before it
// connects. Without the right to mark (CAP_NET_ADMIN) the connection goes on
// unmarked, which the kill switch's table then treats as anyone's; said once.
void mark_gateway_socket(int fd) {
  if (const int err = platform::mark_own_socket(fd); err != 0) {
    static std::once_flag warned;
    std::call_once(warned, [err] {
      log::warn(kLog, "Cannot give the gateway connections the daemon's own firewall mark: {}", std::strerror(err));
    });
  }
}

using Stream = std::unique_ptr<rpc::ByteStream>;

// Carried by the error of a handshake whose certificate did not verify the host name.
struct NameNotVerified {};

// One address: TCP, then, with `tls`, the TLS handshake that checks the address's host name.
asio::awaitable<common::Result<Stream>> open_stream(const tcp::endpoint& endpoint,
                                                   const client_common::GatewayAddress& address,
                                                   asio::ssl::context* tls, const ConnectorOptions& options) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code oec;
  socket.open(endpoint.protocol(), oec);
  if (oec) co_return io_error("open a socket", oec);
  // The kill switch's table admits the daemon's own connections by their mark.
  mark_gateway_socket(socket.native_handle());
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
  if (hec) {
    auto failed = io_error("TLS handshake failed", hec);
    // The address answered with a certificate that does not verify the name.
    if (SSL_get_verify_result(stream.native_handle()) != X509_V_OK) {
      co_return common::Error::with_payload(NameNotVerified{}, "the certificate did not verify the name", std::move(failed));
    }
    co_return failed;
  }
  co_return Stream(std::make_unique<rpc::AsioStream<asio::ssl::stream<tcp::socket>>>(std::move(stream)));
}

// A new attempt starts when the ones running have not opened a stream
// within this time: an address that drops what is sent to it (a gateway
// that moved away from it) never holds up the next, while a slow one goes on.
constexpr std::chrono::milliseconds kAttemptStagger{250};

// The attempts of one connection, run beside each other on its executor.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  std::vector<vpn::IpAddress> tried;
  // Told of each address whose handshake did not verify the name, as it ends.
  std::function<void(const vpn::IpAddress&)> disproved;
  std::optional<std::pair<Stream, vpn::IpAddress>> winner;
  std::optional<common::Error> last;
  int running = 0;
  asio::steady_timer wake;  // cancelled whenever an attempt ends
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;

  void stop_all() {
    for (auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
  }
};

// One attempt, holding what it uses (it may end after the connection does).
asio::awaitable<void> attempt(std::shared_ptr<Race> race, tcp::endpoint endpoint, vpn::IpAddress ip,
                              client_common::GatewayAddress address, std::shared_ptr<asio::ssl::context> tls,
                              ConnectorOptions options) {
  auto stream = co_await open_stream(endpoint, address, tls.get(), options);
  --race->running;
  if (stream.ok() && !race->winner) {
    race->winner.emplace(std::move(stream).value(), ip);
  } else if (!stream.ok()) {
    if (race->disproved && stream.error().find<NameNotVerified>() != nullptr) race->disproved(ip);
    race->last = std::move(stream).error();
  }
  race->wake.cancel();
}

// Tries `candidates` at once, one after another, a new one whenever those
// running have not opened a stream within kAttemptStagger; once `lookup` has
// ended, what it found that was not tried follows. The first stream that
// opens wins and the others are stopped. No lookup: the candidates only.
// `disproved` is told of each address whose handshake failed to verify the
// name (also after the race ended).
asio::awaitable<std::optional<std::pair<Stream, vpn::IpAddress>>> race_addresses(
    std::vector<vpn::IpAddress> candidates, std::shared_ptr<PendingLookup> lookup,
    const client_common::GatewayAddress& address, std::shared_ptr<asio::ssl::context> tls,
    const ConnectorOptions& options, std::optional<common::Error>& last,
    std::function<void(const vpn::IpAddress&)> disproved = {}) {
  const auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  race->disproved = std::move(disproved);
  std::deque<vpn::IpAddress> queue(candidates.begin(), candidates.end());
  bool looked_up = lookup == nullptr;
  auto next_start = std::chrono::steady_clock::now();
  for (;;) {
    if (race->winner) break;
    if (!looked_up) {
      if (auto answer = lookup->answer()) {
        looked_up = true;
        if (answer->ok()) queue.insert(queue.end(), answer->value().begin(), answer->value().end());
        if (!answer->ok() && !race->last) race->last = answer->error();
      }
    }
    while (!queue.empty() && std::find(race->tried.begin(), race->tried.end(), queue.front()) != race->tried.end()) {
      queue.pop_front();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!queue.empty() && (race->running == 0 || now >= next_start)) {
      const vpn::IpAddress ip = queue.front();
      queue.pop_front();
      race->tried.push_back(ip);
      boost::system::error_code pec;
      const auto parsed = asio::ip::make_address(ip.to_string(), pec);
      if (pec) continue;
      auto stop = std::make_shared<asio::cancellation_signal>();
      race->stops.push_back(stop);
      ++race->running;
      const tcp::endpoint endpoint(parsed, address.port_or_default());
      asio::co_spawn(ex, attempt(race, endpoint, ip, address, tls, options),
                     asio::bind_cancellation_slot(stop->slot(), [](std::exception_ptr) {}));
      next_start = now + kAttemptStagger;
      continue;
    }
    if (queue.empty() && race->running == 0 && looked_up) break;
    // Wait for an attempt to end, the next start, or (the lookup running) a look at it.
    auto until = std::chrono::steady_clock::time_point::max();
    if (!queue.empty()) until = next_start;
    if (!looked_up) until = std::min(until, now + std::chrono::milliseconds(25));
    race->wake.expires_at(until);
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // The connection's time limit: every attempt stops.
      race->stop_all();
      co_return std::nullopt;
    }
  }
  race->stop_all();
  last = std::move(race->last);
  if (race->tried.empty() && lookup && last) {
    last = std::move(*last).context(fmt::format("no addresses of {} are kept from an earlier lookup", address.host()));
  }
  co_return std::move(race->winner);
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
// beside them; then what the lookup found that was not tried, at once; an address
// whose handshake verified the name is kept (on the blocking pool). Without
// a book: the lookup's addresses.
asio::awaitable<common::Result<Stream>> open_gateway_stream(const client_common::GatewayAddress& address,
                                                           std::shared_ptr<asio::ssl::context> tls,
                                                           const ConnectorOptions& options) {
  std::optional<common::Error> last;
  std::optional<std::pair<Stream, vpn::IpAddress>> opened;
  const std::optional<vpn::IpAddress> literal = vpn::IpAddress::parse(address.host());
  if (literal) {
    const std::vector<vpn::IpAddress> only{*literal};
    opened = co_await race_addresses(only, nullptr, address, tls, options, last);
  } else if (!options.address_book) {
    auto found = co_await resolve(address);
    if (!found.ok()) co_return std::move(found).error();
    const std::vector<vpn::IpAddress> addresses = found.value();
    opened = co_await race_addresses(addresses, nullptr, address, tls, options, last);
  } else {
    const std::shared_ptr<GatewayAddressBook> book = options.address_book;
    // Every connection looks the name up again (through the kill switch's
    // table: the queries carry the daemon's mark): the gateway may have moved
    // since its addresses were kept, or an offer may have died. The answer is
    // offered (let through, tried by later connections) and tried here at once.
    auto lookup = book->look_up(address.host(), address.port_or_default());
    lookup->on_done([weak = std::weak_ptr<GatewayAddressBook>(book), blocking = options.blocking, host = address.host(),
                     serial = lookup->serial()](const PendingLookup::Answer& answer) {
      if (answer.ok()) offer_answer(weak, blocking, host, answer.value(), serial);
    });
    const std::vector<vpn::IpAddress> candidates = book->candidates(address.host());
    // What answers with a certificate that does not verify the name is no longer offered, from then on.
    auto disproved = [book, blocking = options.blocking, host = address.host()](const vpn::IpAddress& ip) {
      drop_disproved(book, blocking, host, ip);
    };
    opened = co_await race_addresses(candidates, lookup, address, tls, options, last, std::move(disproved));
    if (opened && tls != nullptr) {
      // The handshake verified the name at this address: it has proved itself.
      keep_verified(book, options.blocking, address.host(), opened->second);
    }
  }
  if (opened) co_return std::move(opened->first);
  if (last) co_return std::move(*last);
  co_return common::Error(fmt::format("no addresses resolved for {}", address.host()));
}

}  // namespace

void set_own_port_admission(std::function<std::shared_ptr<void>(std::uint16_t)> admit) {
  own_port_admission() = std::move(admit);
}

rpc::Connector make_gateway_connector(client_common::GatewayAddress address, std::optional<common::ClientTlsConfig> tls,
                                      std::filesystem::path ca_path, ConnectorOptions options) {
  // The trust of the first connection, then the CA file read again for each later one.
  struct Trust {
    std::mutex mu;
    std::optional<common::ClientTlsConfig> first;
    std::filesystem::path ca_path;
    // The admission of the address's port, held as long as the connector
    // (its channel) lives: a server's port leaves the table with its channel.
    bool port_admitted = false;
    std::shared_ptr<void> port_lease;
  };
  auto shared_address = std::make_shared<const client_common::GatewayAddress>(std::move(address));
  auto trust = std::make_shared<Trust>();
  trust->first = std::move(tls);
  trust->ca_path = std::move(ca_path);
  return [shared_address, trust, options]() -> asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> {
    const client_common::GatewayAddress& u = *shared_address;
    // The kill switch's table admits the daemon's own connections by their
    // mark and port: the port first, before any connection there.
    if (platform::own_socket_mark() && own_port_admission()) {
      std::lock_guard lock(trust->mu);
      if (!trust->port_admitted) {
        trust->port_lease = own_port_admission()(u.port_or_default());
        trust->port_admitted = true;
      }
    }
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
    // Shared with the attempts, which may end after this connection does.
    auto shared_ctx = std::make_shared<asio::ssl::context>(std::move(ctx).value());
    co_return co_await open_gateway_stream(u, std::move(shared_ctx), options);
  };
}

}  // namespace qorvane::clientd::api
