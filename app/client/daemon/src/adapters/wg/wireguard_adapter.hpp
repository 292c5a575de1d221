#pragma once
// The tunnel adapter seen by the VPN manager: `WireGuardAdapter` makes key
// pairs and tunnels; `WireGuardTunnel` is the owned handle of one tunnel, and
// releasing it removes the tunnel interface. The manager depends only on these
// two interfaces, so another backend (a userspace tunnel, say) can stand in for
// the driver-based one without touching it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::adapters::wg {

using Bytes = std::vector<std::uint8_t>;

// What one tunnel is built from.
struct TunnelConfig {
  Bytes gateway_public_key;                         // 32 bytes expected
  Bytes private_key;                                // 32 bytes expected
  std::optional<std::uint32_t> persistent_keepalive;  // seconds
  std::optional<std::uint16_t> mtu;
  vpn::Ipv4Address assigned_ip;
  std::uint16_t endpoint_port = 0;
  vpn::IpAddress endpoint_ip;
};

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};

// Told, once, that a tunnel ended without being released, and how ("signal 9").
using TunnelLost = std::function<void(std::string how)>;

class WireGuardTunnel {
 public:
  virtual ~WireGuardTunnel() = default;  // removes the interface
  virtual std::string_view interface_name() const = 0;
  // Tells `lost` when the tunnel ends on its own (its process ended, its
  // adapter went away): once, on a thread of the tunnel's own (at once on the
  // caller's when that has already happened), and not once the release has
  // begun. Set at most once. `lost` must return promptly and must not release
  // the tunnel: a release that begins meanwhile waits for it.
  virtual void on_lost(TunnelLost lost) = 0;
  // Whether the tunnel still carries the traffic routed into it. A tunnel
  // whose process dies goes down (its interface, and the routes into it, with
  // it) some time before the loss is told: meanwhile this says no. One whose
  // end is told as it happens says yes until then.
  virtual bool is_up() const { return true; }
};

class WireGuardAdapter {
 public:
  virtual ~WireGuardAdapter() = default;
  // A fresh X25519 key pair. Never fails.
  virtual KeyPair generate_keypair() = 0;
  // Brings a tunnel up, or says why it could not.
  virtual common::Result<std::unique_ptr<WireGuardTunnel>, std::string> connect(TunnelConfig config) = 0;

  // Start-up only, before any connect: the name of our tunnel interface when
  // an earlier run left it behind (the daemon ended while connected); none
  // when there is none or it cannot be told.
  virtual std::optional<std::string> leftover_interface() = 0;
  // Removes that leftover interface, or says why it could not.
  virtual common::Result<void, std::string> remove_leftover_interface() = 0;
  // Start-up only, before any connect: removes the routes an earlier run
  // added for its tunnel and left (the daemon ended while connected), also
  // when no interface is left; how many, or why it could not.
  virtual common::Result<std::size_t, std::string> remove_leftover_routes() { return std::size_t{0}; }
};

}  // namespace qorvane::clientd::adapters::wg
