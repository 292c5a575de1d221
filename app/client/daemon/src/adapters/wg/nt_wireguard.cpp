/*
 * Creates and removes the tunnel's WireGuard interface through WireGuardInterface.
 * NtWireGuard::connect checks both key lengths and creates the interface. It then builds a single
 * gateway peer that carries every IPv4 and IPv6 address, configures the interface with the
 * client's key and assigned address, sets up peer routing, and hands the interface to an
 * NtWireGuardTunnel. The tunnel owns the interface and removes it when destroyed. on_lost watches
 * for the interface being removed from outside. The leftover calls open a fresh WireGuardInterface
 * under the same name to find or remove an earlier one.
 */
#include "adapters/wg/nt_wireguard.hpp"

#include <algorithm>

#include "adapters/wg/keys.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/program_files.hpp"

namespace qorvane::clientd::adapters::wg {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::adapters::wg";

// The endpoint text the interface manager parses: IPv6 in brackets.
std::string endpoint_text(const vpn::IpAddress& ip, std::uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace

NtWireGuardTunnel::NtWireGuardTunnel(std::unique_ptr<WireGuardInterface> iface, std::string name)
    : iface_(std::move(iface)), interface_name_(std::move(name)) {}

NtWireGuardTunnel::~NtWireGuardTunnel() {
  // Our own removal is no loss: the watch ends first.
  watch_.reset();
  log::debug(kLog, "Removing WireGuard interface '{}'", interface_name_);
  // A failed removal is only logged, since a destructor has no way to report it.
  auto removed = iface_->remove_interface();
  if (removed.ok()) {
    log::debug(kLog, "WireGuard interface removed");
  } else {
    log::warn(kLog, "Failed to remove WireGuard interface: {}", removed.error());
  }
  iface_.reset();
}

void NtWireGuardTunnel::on_lost(TunnelLost lost) {
  // The callback copies the name rather than using this, and the watch ends before the interface
  // is removed.
  auto removed = [lost = std::move(lost), name = interface_name_] {
    log::error(kLog, "WireGuard interface '{}' was removed", name);
    lost("the adapter was removed");
  };
  std::error_code ec;
  // Each call replaces the previous watch. If starting fails, watch_ stays empty, ec holds the
  // reason, and a later loss goes unreported.
  watch_ = platform::InterfaceRemovalWatch::start(interface_name_, std::move(removed), ec);
  if (!watch_) log::warn(kLog, "Cannot watch WireGuard interface '{}' for its removal: {}", interface_name_, ec.message());
}

NtWireGuard::NtWireGuard(std::string interface_name, LibraryLoader loader)
    : interface_name_(std::move(interface_name)), loader_(std::move(loader)) {}

KeyPair NtWireGuard::generate_keypair() {
  KeyPair pair;
  pair.private_key = generate_private_key();
  pair.public_key = derive_public_key(pair.private_key);
  return pair;
}

common::Result<std::unique_ptr<WireGuardTunnel>, std::string> NtWireGuard::connect(TunnelConfig config) {
  // Both keys must be raw 32-byte X25519 keys; the length goes into the message.
  if (config.private_key.size() != 32) {
    return fmt::format("parse client private key: Invalid input length: {}", config.private_key.size());
  }
  if (config.gateway_public_key.size() != 32) {
    return fmt::format("parse gateway public key: Invalid input length: {}", config.gateway_public_key.size());
  }

  log::debug(kLog, "Creating WireGuard interface '{}'", interface_name_);
  auto iface = std::make_unique<WireGuardInterface>(interface_name_, loader_);
  if (auto created = iface->create_interface(); !created.ok()) {
    return "create WireGuard interface: " + created.error();
  }
  log::debug(kLog, "WireGuard interface created");

  std::array<std::uint8_t, 32> gateway_key{};
  // Copying into the fixed array cannot overrun, because the length was checked above.
  std::copy(config.gateway_public_key.begin(), config.gateway_public_key.end(), gateway_key.begin());
  WgPeer peer = WireGuardInterface::new_peer(gateway_key);
  const std::string endpoint = endpoint_text(config.endpoint_ip, config.endpoint_port);
  log::debug(kLog, "Setting peer endpoint: {}", endpoint);
  if (auto set = WireGuardInterface::set_peer_endpoint(peer, endpoint); !set.ok()) {
    return "set peer endpoint: " + set.error();
  }
  // Every address of both families goes through the tunnel, so nothing can leave beside it.
  peer.allowed_ips = {IpPrefix{vpn::IpAddress(vpn::Ipv4Address()), 0},
                      IpPrefix{vpn::IpAddress(vpn::Ipv6Address()), 0}};
  if (config.persistent_keepalive) {
    // Values too large for the 16-bit field are clamped: 70000 becomes 65535.
    peer.persistent_keepalive = static_cast<std::uint16_t>(std::min<std::uint32_t>(*config.persistent_keepalive, 65535));
  }

  log::debug(kLog, "Configuring WireGuard interface: address={}, gateway_pubkey={}", config.assigned_ip.to_string(),
             to_base64(config.gateway_public_key));
  WgInterfaceConfig iface_config;
  iface_config.name = interface_name_;
  iface_config.private_key = to_base64(config.private_key);
  // The assigned address is a single host, hence the /32 prefix.
  iface_config.addresses = {IpPrefix{vpn::IpAddress(config.assigned_ip), 32}};
  iface_config.listen_port = 0;
  iface_config.peers = {peer};
  if (config.mtu) iface_config.mtu = *config.mtu;
  auto configured = iface->configure_interface(iface_config);
  // The Base64 private key is wiped right after use, before the result is checked, so the success
  // path and the failure path both clear it.
  std::fill(iface_config.private_key.begin(), iface_config.private_key.end(), '\0');
  if (!configured.ok()) return "configure WireGuard interface: " + configured.error();
  log::debug(kLog, "WireGuard interface configured");

  // Routing is set from the configured peer list, so it covers the two catch-all prefixes set
  // above.
  if (auto routed = iface->configure_peer_routing(iface_config.peers); !routed.ok()) {
    return "configure peer routing: " + routed.error();
  }
  log::debug(kLog, "Peer routing configured");

  // The tunnel takes ownership of the interface; every earlier return leaves it with the local
  // pointer.
  return std::unique_ptr<WireGuardTunnel>(std::make_unique<NtWireGuardTunnel>(std::move(iface), interface_name_));
}

std::optional<std::string> NtWireGuard::leftover_interface() {
  WireGuardInterface iface(interface_name_, loader_);
  // Opening succeeds only if an interface of this name exists already; failure is expected and
  // logged at debug level only.
  if (auto opened = iface.open_interface(); !opened.ok()) {
    log::debug(kLog, "No leftover WireGuard interface '{}': {}", interface_name_, opened.error());
    return std::nullopt;
  }
  return interface_name_;
}

common::Result<void, std::string> NtWireGuard::remove_leftover_interface() {
  WireGuardInterface iface(interface_name_, loader_);
  // The removal result is passed through unchanged, error text included.
  return iface.remove_interface();
}

std::shared_ptr<WireGuardAdapter> new_wireguard_adapter() {
  // The interface library is loaded from the program's binaries directory.
  return std::make_shared<NtWireGuard>(std::string(kInterfaceName), library_loader(platform::binaries_dir()));
}

}  // namespace qorvane::clientd::adapters::wg
