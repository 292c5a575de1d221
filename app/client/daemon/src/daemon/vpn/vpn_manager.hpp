#pragma once
// The daemon's single record of the VPN connection: its state, the private key
// of the attempt in progress, the tunnel handle and the connection record.
// One short blocking mutex guards all four; no operation waits on anything
// else while holding it, except the release of a tunnel (which removes the
// interface). Key generation and tunnel creation run without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/wg/wireguard_adapter.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::vpn {

inline constexpr std::uint16_t WIREGUARD_PORT = 51820;
inline constexpr std::uint32_t PERSISTENT_KEEPALIVE = 25;
// What a step of a connect attempt that a disconnect ended reports.
inline constexpr std::string_view ATTEMPT_ENDED = "Connect cancelled: the VPN was disconnected";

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

  // Every connect attempt and every reset (a disconnect, a rollback) starts a
  // new generation. An attempt is current while its generation is the latest:
  // a disconnect ends the attempt it meets, wherever the attempt is, and each
  // later step of that attempt that writes shared state does nothing.

  // The start of one connect attempt: when the state is Disconnected, makes a
  // key pair, keeps its private key and marks Connecting, all in one hold of
  // the lock (the key pair itself is made outside it); returns the attempt's
  // generation and the public key. Any other state: none, and nothing changes.
  struct Attempt {
    std::uint64_t id = 0;
    adapters::wg::Bytes public_key;
  };
  std::optional<Attempt> begin_connect(std::string server_id);
  // True while `generation` is the latest one.
  bool is_current(std::uint64_t generation) const;
  // is_current as a status: ATTEMPT_ENDED once a disconnect (or a newer attempt) came.
  common::Status check_current(std::uint64_t generation) const;
  // check_current, and ATTEMPT_ENDED too once the tunnel of `generation` was
  // reported lost: its connection is over even while the end that takes it
  // down is still on its way.
  common::Status check_up(std::uint64_t generation) const;
  // Whether `generation` is current and its tunnel still carries traffic: a
  // tunnel whose process died is down before its loss is reported.
  bool tunnel_up(std::uint64_t generation) const;
  // check_current of `generation`, for a kill-switch change that belongs to it.
  std::function<common::Status()> while_current(std::uint64_t generation) const;
  // reset, but only while `attempt` is current; the generation the reset
  // began, or none when the attempt had already ended.
  std::optional<std::uint64_t> reset_attempt(std::uint64_t attempt);

  // Sets the record's endpoint; with `attempt`, only while that attempt is current.
  void set_peer_endpoint(std::string endpoint, IpAddress endpoint_ip, std::uint16_t endpoint_port,
                         std::optional<std::uint64_t> attempt = std::nullopt);

  // Brings the tunnel up with the stored private key; on success the state is
  // Connected and the record complete. On failure nothing changes. With
  // `attempt`, refuses (ATTEMPT_ENDED) once that attempt is no longer current,
  // also when that happens while the tunnel is being built: the new tunnel is
  // then removed again.
  common::Status connect_tunnel(std::string server_id, Ipv4Address assigned_ip, adapters::wg::Bytes gateway_public_key,
                                std::string endpoint, IpAddress endpoint_ip, std::uint16_t endpoint_port,
                                std::optional<std::uint64_t> attempt = std::nullopt);

  // Sets the record's external address; with `attempt`, only while that attempt is current.
  void set_external_ip(std::string address, std::optional<std::uint64_t> attempt = std::nullopt);

  // Told when the tunnel of the connection `generation` ends on its own (its
  // process ended, its adapter went away), with how it ended. Called on the
  // tunnel's own thread, or on the thread of connect_tunnel when the tunnel
  // was lost before it was stored: it must return promptly, without taking
  // this manager's lock (post the work elsewhere). The notification may come
  // late, once that connection has ended and a newer one began: the work it
  // starts is for `generation` only (is_current, reset_attempt). Set it
  // before the first connect.
  using TunnelLostHandler = std::function<void(std::uint64_t generation, std::string how)>;
  void on_tunnel_lost(TunnelLostHandler handler);

  // "Not connected" when Disconnected; otherwise as reset, and returns the
  // generation the disconnect began (to tell whether a connect came after it).
  common::Result<std::uint64_t> disconnect();
  // Releases the tunnel (removing its interface), drops the record and the key; state Disconnected.
  void reset();

 private:
  // Starts a new generation; returns it.
  std::uint64_t reset_locked(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<adapters::wg::WireGuardAdapter> adapter_;
  mutable std::mutex mutex_;
  std::optional<ConnectionInfo> connection_;
  std::optional<adapters::wg::Bytes> private_key_;
  std::unique_ptr<adapters::wg::WireGuardTunnel> tunnel_;
  VpnState state_ = VpnState::Disconnected;
  std::uint64_t generation_ = 0;  // bumped by every begin_connect and every reset
  // The generation whose tunnel was last reported lost (0: none). Written by
  // the tunnel's listener, which must not take the lock; shared, so that a
  // tunnel that outlives this manager writes to something that is there.
  std::shared_ptr<std::atomic<std::uint64_t>> lost_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  TunnelLostHandler tunnel_lost_;
};

}  // namespace qorvane::clientd::vpn
