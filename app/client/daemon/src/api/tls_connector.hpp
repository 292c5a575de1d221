#pragma once
// The connector of gateway channels: TCP (keep-alive, no-delay as configured)
// and, for "https" addresses, TLS trusting only the configured CA, checking
// the address's host name, offering ALPN "h2".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorvane/client_common/endpoints.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/common/tls.hpp"
#include "qorvane/rpc/byte_stream.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::api {

class GatewayAddressBook;

struct ConnectorOptions {
  std::optional<std::chrono::seconds> tcp_keepalive;  // none: keep-alive off
  bool tcp_nodelay = true;
  // A host name's candidates (kept and offered addresses) are tried at once,
  // while its lookup runs beside them (the book's resolver, on the daemon's
  // event loop); what the lookup finds is offered and tried at once. An
  // address whose TLS handshake verified the name is kept. None: the
  // system's lookup's addresses only.
  std::shared_ptr<GatewayAddressBook> address_book;
  // Where the book's write (and the kill-switch commit it triggers) runs;
  // none: in place.
  boost::asio::thread_pool* blocking = nullptr;
};

// Told of the port of a gateway connector's address before its first
// connection, when the daemon's sockets take its own firewall mark (the kill
// switch's table admits the daemon's own connections by port); what it yields
// is held as long as the connector lives (a server's port leaves the table
// when its channel goes). Set once at start, before any thread.
void set_own_port_admission(std::function<std::shared_ptr<void>(std::uint16_t)> admit);

// A connector for `address` ("http" or "https"). For "https" the first connection trusts `tls` (the
// CA file as read by the connect); every later one (after a dropped
// connection) reads `ca_path` again, so a replaced CA file takes effect.
// Each address is tried in turn, TCP then TLS: an address that accepts TCP
// but fails the handshake (not the gateway) is passed over for the next.
rpc::Connector make_gateway_connector(client_common::GatewayAddress address, std::optional<common::ClientTlsConfig> tls,
                                      std::filesystem::path ca_path, ConnectorOptions options);

}  // namespace qorvane::clientd::api
