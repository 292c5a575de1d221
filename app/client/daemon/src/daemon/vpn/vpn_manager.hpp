#pragma once
// The daemon's single record of the VPN connection: its state, the private key
// of the attempt in progress, the tunnel handle and the connection record.
// One short blocking mutex guards all four; no operation waits on anything
// else while holding it, except the release of a tunnel (which removes the
// interface). Key generation and tunnel creation run without the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/wg/wireguard_adapter.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::vpn {

inline constexpr std::uint16_t WIREGUARD_PORT = 51820;
inline constexpr std::uint32_t PERSISTENT_KEEPALIVE = 25;

class VpnManager {
 public:
  explicit VpnManager(std::shared_ptr<adapters::wg::WireGuardAdapter> adapter);
  ~VpnManager();
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  VpnState state() const;
  std::optional<ConnectionInfo> connection_info() const;

  // A new key pair; the private key is kept (replacing any earlier one), the public key returned.
  adapters::wg::Bytes generate_keypair();

  // State Connecting with a fresh record holding only `server_id`; the previous state is not checked.
  void mark_connecting(std::string server_id);
  // mark_connecting only from Disconnected, checked and marked in one hold of
  // the lock; false (and nothing changed) in any other state.
  bool try_mark_connecting(std::string server_id);

  // The start of one connect attempt: when the state is Disconnected, makes a
  // key pair, keeps its private key and marks Connecting, all in one hold of
  // the lock (the key pair itself is made outside it); returns the attempt's
  // number and the public key. Any other state: none, and nothing changes.
  struct Attempt {
    std::uint64_t id = 0;
    adapters::wg::Bytes public_key;
  };
  std::optional<Attempt> begin_connect(std::string server_id);
  // reset, but only while `attempt` is still the latest attempt (a disconnect
  // and a newer connect may have come between); true when it reset.
  bool reset_attempt(std::uint64_t attempt);

  void set_peer_endpoint(std::string endpoint, IpAddress endpoint_ip, std::uint16_t endpoint_port);

  // Brings the tunnel up with the stored private key; on success the state is
  // Connected and the record complete. On failure nothing changes. With
  // `attempt`, refuses once that attempt is no longer the latest one.
  common::Status connect_tunnel(std::string server_id, Ipv4Address assigned_ip, adapters::wg::Bytes gateway_public_key,
                                std::string endpoint, IpAddress endpoint_ip, std::uint16_t endpoint_port,
                                std::optional<std::uint64_t> attempt = std::nullopt);

  void set_external_ip(std::string address);

  // "Not connected" when Disconnected; otherwise as reset.
  common::Status disconnect();
  // Releases the tunnel (removing its interface), drops the record and the key; state Disconnected.
  void reset();

 private:
  void reset_locked(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<adapters::wg::WireGuardAdapter> adapter_;
  mutable std::mutex mutex_;
  std::optional<ConnectionInfo> connection_;
  std::optional<adapters::wg::Bytes> private_key_;
  std::unique_ptr<adapters::wg::WireGuardTunnel> tunnel_;
  VpnState state_ = VpnState::Disconnected;
  std::uint64_t attempt_ = 0;  // number of the latest begin_connect
};

}  // namespace qorvane::clientd::vpn
