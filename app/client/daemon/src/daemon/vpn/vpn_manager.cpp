/*
 * Tracks one VPN connection at a time: its state, connection details, WireGuard private key and
 * tunnel handle, all under one mutex. A generation counter numbers the attempts. begin_connect and
 * every reset raise it, so methods given an attempt number ignore or refuse work for an attempt
 * that has since ended. Slow adapter calls (key generation, tunnel setup) run outside the lock,
 * and each method re-checks the state or generation after taking it again. A tunnel's loss is
 * recorded by its on_lost callback in lost_, which check_up reads.
 */
#include "daemon/vpn/vpn_manager.hpp"

#include <algorithm>

namespace qorvane::clientd::vpn {

namespace {

// Overwrites every byte of the key with zero before it is dropped or replaced.
void wipe(adapters::wg::Bytes& key) { std::fill(key.begin(), key.end(), 0); }

}  // namespace

VpnManager::VpnManager(std::shared_ptr<adapters::wg::WireGuardAdapter> adapter) : adapter_(std::move(adapter)) {}

VpnManager::~VpnManager() {
  if (private_key_) wipe(*private_key_);
}

VpnState VpnManager::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<ConnectionInfo> VpnManager::connection_info() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

adapters::wg::Bytes VpnManager::generate_keypair() {
  // The adapter is called before locking; the old key is wiped before it is replaced.
  auto pair = adapter_->generate_keypair();
  std::lock_guard lock(mutex_);
  if (private_key_) wipe(*private_key_);
  private_key_ = std::move(pair.private_key);
  return std::move(pair.public_key);
}

void VpnManager::mark_connecting(std::string server_id) {
  std::lock_guard lock(mutex_);
  state_ = VpnState::Connecting;
  // Unlike try_mark_connecting, this overwrites any state; neither raises the generation.
  connection_ = ConnectionInfo{};
  connection_->server_id = std::move(server_id);
}

bool VpnManager::try_mark_connecting(std::string server_id) {
  std::lock_guard lock(mutex_);
  if (state_ != VpnState::Disconnected) return false;
  state_ = VpnState::Connecting;
  connection_ = ConnectionInfo{};
  connection_->server_id = std::move(server_id);
  return true;
}

std::optional<VpnManager::Attempt> VpnManager::begin_connect(std::string server_id) {
  // This unlocked check avoids generating a keypair when already busy. The state is checked again
  // under the lock because another call may have started in the meantime; the losing call wipes
  // its fresh private key.
  if (state() != VpnState::Disconnected) return std::nullopt;
  auto pair = adapter_->generate_keypair();
  std::lock_guard lock(mutex_);
  if (state_ != VpnState::Disconnected) {
    wipe(pair.private_key);
    return std::nullopt;
  }
  if (private_key_) wipe(*private_key_);
  private_key_ = std::move(pair.private_key);
  state_ = VpnState::Connecting;
  connection_ = ConnectionInfo{};
  connection_->server_id = std::move(server_id);
  // Pre-increment: the attempt carries the new generation_, so a generation of 3 becomes 4 and
  // Attempt{4, ...} is returned.
  return Attempt{++generation_, std::move(pair.public_key)};
}

bool VpnManager::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

common::Status VpnManager::check_current(std::uint64_t generation) const {
  if (!is_current(generation)) return common::Error(std::string(ATTEMPT_ENDED));
  return {};
}

common::Status VpnManager::check_up(std::uint64_t generation) const {
  // Besides being current, the attempt's tunnel must not have been reported lost; the on_lost
  // callback stores that generation in lost_.
  if (!is_current(generation) || lost_->load() == generation) return common::Error(std::string(ATTEMPT_ENDED));
  return {};
}

bool VpnManager::tunnel_up(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_ && tunnel_ && tunnel_->is_up();
}

std::function<common::Status()> VpnManager::while_current(std::uint64_t generation) const {
  // Captures this, so the returned function must not outlive the manager. Used as a kill switch
  // Precondition, it takes this manager's lock while the kill switch's lock is held.
  return [this, generation] { return check_current(generation); };
}

std::optional<std::uint64_t> VpnManager::reset_attempt(std::uint64_t attempt) {
  std::unique_lock lock(mutex_);
  if (attempt != generation_) return std::nullopt;
  return reset_locked(lock);
}

void VpnManager::set_peer_endpoint(std::string endpoint, IpAddress endpoint_ip, std::uint16_t endpoint_port,
                                   std::optional<std::uint64_t> attempt) {
  std::lock_guard lock(mutex_);
  // With no attempt the update is unconditional; with one, it is dropped once a reset or a newer
  // attempt has moved the generation on.
  if (!connection_ || (attempt && *attempt != generation_)) return;
  connection_->endpoint = std::move(endpoint);
  connection_->endpoint_ip = endpoint_ip;
  connection_->endpoint_port = endpoint_port;
}

common::Status VpnManager::connect_tunnel(std::string server_id, Ipv4Address assigned_ip,
                                          adapters::wg::Bytes gateway_public_key, std::string endpoint,
                                          IpAddress endpoint_ip, std::uint16_t endpoint_port,
                                          std::optional<std::uint64_t> attempt) {
  const common::Error ended{std::string(ATTEMPT_ENDED)};
  adapters::wg::TunnelConfig config;
  {
    std::lock_guard lock(mutex_);
    if (attempt && *attempt != generation_) return ended;
    if (!private_key_) return common::Error("No private key - generate_keypair must be called first");
    // One interface name serves every tunnel: a second one cannot be built beside a live one.
    if (tunnel_) return common::Error("A tunnel is already up");
    // The key is copied out under the lock so the adapter can build the tunnel without holding it.
    config.private_key = *private_key_;
  }
  config.gateway_public_key = std::move(gateway_public_key);
  config.persistent_keepalive = PERSISTENT_KEEPALIVE;
  config.mtu = std::nullopt;
  config.assigned_ip = assigned_ip;
  config.endpoint_port = endpoint_port;
  config.endpoint_ip = endpoint_ip;

  auto tunnel = adapter_->connect(std::move(config));
  if (!tunnel.ok()) return common::Error(std::move(tunnel).error());
  std::unique_ptr<adapters::wg::WireGuardTunnel> handle = std::move(tunnel).value();
  std::string interface(handle->interface_name());

  std::unique_lock lock(mutex_);
  if ((attempt && *attempt != generation_) || tunnel_) {
    // A disconnect came while this tunnel was built: it must not take over.
    const bool superseded = attempt && *attempt != generation_;
    // The lock is released before the handle is destroyed, so removing the interface does not hold
    // the manager's lock.
    lock.unlock();
    handle.reset();  // removes the interface again
    if (superseded) return ended;
    return common::Error("A tunnel is already up");
  }
  tunnel_ = std::move(handle);
  // The handler, lost_ and generation are copied into the callback now. A handler registered later
  // through on_tunnel_lost therefore never reaches this tunnel, and a loss reports the generation
  // this tunnel belongs to.
  tunnel_->on_lost([handler = tunnel_lost_, lost = lost_, generation = generation_](std::string how) {
    lost->store(generation);
    if (handler) handler(generation, std::move(how));
  });
  state_ = VpnState::Connected;
  ConnectionInfo info;
  info.server_id = std::move(server_id);
  info.endpoint = std::move(endpoint);
  info.interface = std::move(interface);
  info.assigned_ip = assigned_ip;
  info.endpoint_port = endpoint_port;
  info.endpoint_ip = endpoint_ip;
  // Replaces the whole connection info, including the endpoint set through set_peer_endpoint, with
  // values taken only from these arguments.
  connection_ = std::move(info);
  return {};
}

void VpnManager::set_external_ip(std::string address, std::optional<std::uint64_t> attempt) {
  std::lock_guard lock(mutex_);
  if (attempt && *attempt != generation_) return;
  if (connection_) connection_->external_ip = std::move(address);
}

void VpnManager::on_tunnel_lost(TunnelLostHandler handler) {
  std::lock_guard lock(mutex_);
  tunnel_lost_ = std::move(handler);
}

common::Result<std::uint64_t> VpnManager::disconnect() {
  std::unique_lock lock(mutex_);
  // A second disconnect fails instead of raising the generation again.
  if (state_ == VpnState::Disconnected) return common::Error("Not connected");
  return reset_locked(lock);
}

void VpnManager::reset() {
  std::unique_lock lock(mutex_);
  reset_locked(lock);
}

std::uint64_t VpnManager::reset_locked(std::unique_lock<std::mutex>&) {
  tunnel_.reset();  // removes the interface, under the lock
  state_ = VpnState::Disconnected;
  connection_.reset();
  if (private_key_) wipe(*private_key_);
  private_key_.reset();
  // Returns the new generation; every attempt number handed out earlier no longer matches, so work
  // for those attempts is refused.
  return ++generation_;
}

}  // namespace qorvane::clientd::vpn
