/*
 * Implements the interface manager over the driver library's C interface. It provides a loader
 * that caches one library per process, and adapter open, create, configure and remove calls that
 * load the library on first use. It converts peers and prefixes into the library's structures and
 * parses endpoint text, with name resolution where needed. Every adapter call goes through
 * load_library first, so lib_ is set before adapter_ is used. adapter_ keeps the driver handle
 * until remove_interface or the destructor closes it.
 */
#include "adapters/wg/wg_interface.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "adapters/wg/keys.hpp"
#include "qorvane/platform/wireguard_nt.hpp"

namespace qorvane::clientd::adapters::wg {

namespace {

using platform::WireGuardNtLibrary;

QV_WG_ADAPTER_HANDLE as_handle(void* p) { return static_cast<QV_WG_ADAPTER_HANDLE>(p); }

std::string last_error(const WireGuardNtLibrary& lib) { return platform::wireguard_error_text(lib.get_last_error()); }

// Family 4 copies four octets and family 6 copies sixteen; the unused bytes stay zero because
// `out` is value-initialised.
QV_WG_IP_PREFIX to_abi(const IpPrefix& p) {
  QV_WG_IP_PREFIX out{};
  if (p.address.is_v4()) {
    out.family = 4;
    std::memcpy(out.bytes, p.address.v4().octets.data(), 4);
  } else {
    out.family = 6;
    std::memcpy(out.bytes, p.address.v6().octets.data(), 16);
  }
  out.prefix_length = p.prefix_length;
  return out;
}

}  // namespace

// The statics are shared by every loader this function returns, whatever its folder. There is a
// single cache slot, so a loader for a different folder loads again and replaces the cached
// library. A failed load leaves the cache as it was, and the lock keeps concurrent calls from
// loading twice.
LibraryLoader library_loader(std::filesystem::path folder) {
  return [folder = std::move(folder)]() -> common::Result<std::shared_ptr<const WireGuardNtLibrary>, std::string> {
    static std::mutex mutex;
    static std::shared_ptr<const WireGuardNtLibrary> loaded;
    static std::filesystem::path loaded_from;
    std::lock_guard lock(mutex);
    if (loaded && loaded_from == folder) return loaded;
    auto result = WireGuardNtLibrary::load(folder);
    if (!result.library) return "Failed to load WireGuard library: " + result.error;
    loaded = result.library;
    loaded_from = folder;
    return loaded;
  };
}

WireGuardInterface::WireGuardInterface(std::string name, LibraryLoader loader)
    : name_(std::move(name)), loader_(std::move(loader)) {}

WireGuardInterface::~WireGuardInterface() {
  if (adapter_ != nullptr && lib_) lib_->close_adapter(as_handle(adapter_));
}

// Once lib_ is set it is kept, so each object calls its loader only until one call succeeds.
Outcome WireGuardInterface::load_library() {
  if (lib_) return {};
  auto lib = loader_();
  if (!lib.ok()) return std::move(lib).error();
  lib_ = std::move(lib).value();
  return {};
}

Outcome WireGuardInterface::open_interface() {
  if (auto loaded = load_library(); !loaded.ok()) return loaded;
  if (adapter_ != nullptr) return {};
  adapter_ = lib_->open_adapter(name_.c_str());
  if (adapter_ == nullptr) return "Failed to open adapter: " + last_error(*lib_);
  return {};
}

// Opening first reuses an existing adapter of this name; a create is attempted only when no
// adapter opens.
Outcome WireGuardInterface::create_interface() {
  if (auto loaded = load_library(); !loaded.ok()) return loaded;
  if (adapter_ != nullptr) return {};
  QV_WG_ADAPTER_HANDLE h = lib_->open_adapter(name_.c_str());
  if (h == nullptr) h = lib_->create_adapter(name_.c_str());
  if (h == nullptr) return "Failed to create adapter: " + last_error(*lib_);
  adapter_ = h;
  return {};
}

Outcome WireGuardInterface::configure_interface(const WgInterfaceConfig& config) {
  // Requires create_interface or open_interface to have succeeded first.
  if (adapter_ == nullptr || !lib_) return std::string("Adapter not created");
  auto key = from_base64(config.private_key);
  if (!key || key->size() != 32) return std::string("Invalid private key");

  // One prefix vector per peer, kept alive until set_configuration returns, because each
  // QV_WG_PEER's allowed_ips points into its vector's storage.
  std::vector<std::vector<QV_WG_IP_PREFIX>> allowed(config.peers.size());
  std::vector<QV_WG_PEER> peers(config.peers.size());
  for (std::size_t i = 0; i < config.peers.size(); ++i) {
    const WgPeer& p = config.peers[i];
    QV_WG_PEER& out = peers[i];
    std::memcpy(out.public_key, p.public_key.data(), 32);
    // A peer with no endpoint keeps the zeroed endpoint from value-initialisation.
    if (p.endpoint) {
      out.endpoint.family = p.endpoint->ip.is_v4() ? 4 : 6;
      if (p.endpoint->ip.is_v4()) std::memcpy(out.endpoint.bytes, p.endpoint->ip.v4().octets.data(), 4);
      else std::memcpy(out.endpoint.bytes, p.endpoint->ip.v6().octets.data(), 16);
      out.endpoint.port = p.endpoint->port;
    }
    // An absent keepalive is passed as 0, and an absent mtu below is passed the same way.
    out.persistent_keepalive = p.persistent_keepalive.value_or(0);
    for (const auto& a : p.allowed_ips) allowed[i].push_back(to_abi(a));
    out.allowed_ip_count = static_cast<std::uint32_t>(allowed[i].size());
    out.allowed_ips = allowed[i].data();
  }
  std::vector<QV_WG_IP_PREFIX> addresses;
  for (const auto& a : config.addresses) addresses.push_back(to_abi(a));

  QV_WG_INTERFACE iface{};
  std::memcpy(iface.private_key, key->data(), 32);
  // The decoded key is wiped as soon as it has been copied into the structure.
  std::fill(key->begin(), key->end(), 0);
  iface.listen_port = config.listen_port;
  iface.mtu = config.mtu.value_or(0);
  iface.peer_count = static_cast<std::uint32_t>(peers.size());
  iface.peers = peers.data();
  iface.address_count = static_cast<std::uint32_t>(addresses.size());
  iface.addresses = addresses.data();

  const std::uint32_t rc = lib_->set_configuration(as_handle(adapter_), &iface);
  // The key copy in `iface` is wiped right after the call, whether the call succeeded or failed.
  std::memset(iface.private_key, 0, sizeof iface.private_key);
  if (rc != 0) return "Failed to set configuration: " + platform::wireguard_error_text(rc);
  // The adapter is brought up (state 1) only after the configuration has been applied.
  if (std::uint32_t up = lib_->set_adapter_state(as_handle(adapter_), 1); up != 0) {
    return "Failed to set adapter state: " + platform::wireguard_error_text(up);
  }
  return {};
}

Outcome WireGuardInterface::configure_peer_routing(const std::vector<WgPeer>&) { return {}; }

Outcome WireGuardInterface::remove_interface() {
  // Opening first lets this remove an adapter this object never created, such as one left by an
  // earlier run.
  if (auto opened = open_interface(); !opened.ok()) return opened;
  const std::uint32_t rc = lib_->delete_adapter(as_handle(adapter_));
  // The handle is closed and cleared even when the delete fails, so the destructor does not close
  // it a second time.
  lib_->close_adapter(as_handle(adapter_));
  adapter_ = nullptr;
  if (rc != 0) return "Failed to delete adapter: " + platform::wireguard_error_text(rc);
  return {};
}

WgPeer WireGuardInterface::new_peer(const std::array<std::uint8_t, 32>& public_key) {
  WgPeer p;
  p.public_key = public_key;
  return p;
}

Outcome WireGuardInterface::set_peer_endpoint(WgPeer& peer, std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return "Invalid endpoint: " + std::string(text);
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return "Invalid endpoint: " + std::string(text);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits with a value of at most 65535, so an empty port or "80x"
  // fails, and so does an empty host.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || host.empty()) {
    return "Invalid endpoint: " + std::string(text);
  }
  // A literal address is used directly, without any name resolution.
  if (auto ip = vpn::IpAddress::parse(host)) {
    peer.endpoint = SocketAddress{*ip, static_cast<std::uint16_t>(port)};
    return {};
  }
  // No family is set in the hints, so both IPv4 and IPv6 results can come back. The first one in
  // resolver order is taken, and the port comes from the text rather than from the result.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host_s(host);
  const std::string port_s(port_text);
  if (int rc = ::getaddrinfo(host_s.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    return "Failed to resolve endpoint " + std::string(text) + ": " + ::gai_strerror(rc);
  }
  std::optional<vpn::IpAddress> found;
  for (addrinfo* ai = res; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      vpn::Ipv4Address a;
      std::memcpy(a.octets.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      found = vpn::IpAddress(a);
    } else if (ai->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> o{};
      std::memcpy(o.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      found = vpn::IpAddress(vpn::Ipv6Address(o));
    }
  }
  ::freeaddrinfo(res);
  if (!found) return "Failed to resolve endpoint " + std::string(text);
  peer.endpoint = SocketAddress{*found, static_cast<std::uint16_t>(port)};
  return {};
}

}  // namespace qorvane::clientd::adapters::wg
