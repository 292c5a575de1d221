#pragma once
// The kill switch: turns the user's choice and the VPN state into a firewall
// policy and has its adapter enforce it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/killswitch/bypass_endpoint.hpp"
#include "daemon/killswitch/firewall_policy.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::killswitch {

// The user's kill-switch choice.
struct KillSwitchChoice {
  bool enabled = false;
  bool allow_lan = false;
  friend bool operator==(const KillSwitchChoice&, const KillSwitchChoice&) = default;
};

class KillSwitch {
 public:
  // `static_bypass`: the gateway API endpoints let through while disconnected.
  KillSwitch(std::vector<BypassEndpoint> static_bypass, std::unique_ptr<FirewallAdapter> adapter);
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Stores the choice (`enabled`, `allow_lan`), then applies the policy of
  // `state` for it. The choice stays stored when the apply fails: the policy
  // changes that follow (a connect that completes, a disconnect) apply it.
  common::Result<KillSwitchChoice> configure(bool enabled, bool allow_lan, vpn::VpnState state,
                                             const std::optional<vpn::ConnectionInfo>& connection);

  // The VPN state and connection record, as a policy change needs them.
  struct VpnView {
    vpn::VpnState state = vpn::VpnState::Disconnected;
    std::optional<vpn::ConnectionInfo> connection;
  };
  // As configure above, with the VPN state read by `read_state` once the kill
  // switch's lock is held. A connect or disconnect changes the VPN state before
  // it changes the policy, under this lock: read here, the state cannot change
  // between the read and the apply without its own policy change following.
  common::Result<KillSwitchChoice> configure(bool enabled, bool allow_lan, const std::function<VpnView()>& read_state);

  // Asked under the kill switch's lock right before a policy change: an error
  // leaves the firewall as it is and is returned unchanged. A connect attempt
  // passes "still current", so that a change of an attempt that a disconnect
  // ended never lands after the disconnect's own change.
  using Precondition = std::function<common::Status()>;

  // The connected policy for `connection`; nothing while disabled.
  common::Status apply_connected(const vpn::ConnectionInfo& connection, const Precondition& precondition = {});
  // The connecting policy letting `bypass` through; nothing while disabled.
  common::Status apply_connecting(std::vector<BypassEndpoint> bypass, const Precondition& precondition = {});
  // The connecting policy letting the connection's WireGuard endpoint through.
  common::Status apply_connecting_from_info(const vpn::ConnectionInfo& connection,
                                            const Precondition& precondition = {});
  // The blocked policy (the static bypass list only); nothing while disabled.
  common::Status apply_disconnected(const Precondition& precondition = {});

  // The choice in force.
  KillSwitchChoice status() const;

  // The gateway API endpoints let through while disconnected.
  std::vector<BypassEndpoint> static_bypass() const;

  // Replaces them (the gateway's host name resolved to other addresses). While
  // enabled and disconnected (read by `read_state` under the lock) the blocked
  // policy is applied again with them; otherwise the next one uses them.
  common::Status replace_static_bypass(std::vector<BypassEndpoint> bypass, const std::function<VpnView()>& read_state);

 private:
  common::Status apply_locked(const FirewallPolicy& policy, const char* context);

  mutable std::mutex mutex_;
  std::vector<BypassEndpoint> static_bypass_;  // guarded by mutex_
  std::unique_ptr<FirewallAdapter> adapter_;  // guarded by mutex_
  bool enabled_ = false;                      // guarded by mutex_
  bool allow_lan_ = false;                    // guarded by mutex_
};

// The WireGuard endpoint of a connection as the one bypass entry (UDP).
common::Result<std::vector<BypassEndpoint>> vpn_endpoint_bypass(const vpn::ConnectionInfo& connection);

// The tunnel's DNS server for an assigned address a.b.c.d: a.b.(c & 0xC0).1.
vpn::Ipv4Address vpn_dns_server(vpn::Ipv4Address assigned);

// The policies the kill switch builds.
FirewallPolicy blocked_policy(std::vector<BypassEndpoint> static_bypass, bool allow_lan);
FirewallPolicy connecting_policy(std::vector<BypassEndpoint> bypass, bool allow_lan);
// Checks the connection as the connected policy needs it (interface, endpoint, assigned address).
common::Result<FirewallPolicy> connected_policy(const vpn::ConnectionInfo& connection, bool allow_lan);

}  // namespace qorvane::clientd::killswitch
