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

// The one owner of the kill switch's policy: it keeps the user's choice and
// the connection's phase, and every firewall commit is made here, under one
// lock, from both. The connect flow, a disconnect, a lost tunnel and a change
// of the choice each tell it their part; whichever comes second finds the
// other's part in force, so a change of the choice during a connect lands on
// the policy of the step the connect is at (or, while a step commits, right
// after it) and the connect's later steps take the choice in force.
class KillSwitch {
 public:
  // The connection's phase, as the policy needs it.
  enum class Phase {
    Idle,        // disconnected, a connect before its first policy, a rollback done: the blocked policy
    Connecting,  // a connect past its first policy: the connecting policy with its bypass
    Connected,   // the tunnel up: the connected policy
  };

  // `static_bypass`: the gateway API endpoints let through while disconnected.
  KillSwitch(std::vector<BypassEndpoint> static_bypass, std::unique_ptr<FirewallAdapter> adapter);
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Puts the choice (`enabled`, `allow_lan`) in force for the phase the
  // connection is in: the policy of that phase, or no table when disabled.
  // On failure nothing changed: the choice and the table stay as they were.
  common::Result<KillSwitchChoice> configure(bool enabled, bool allow_lan);

  // At start-up, when configure failed: the saved choice stands all the same
  // (the table of the last run, or none, stays in force), and the next
  // change of the phase commits it.
  void keep_choice(KillSwitchChoice choice);

  // Asked under the kill switch's lock right before a change of the phase: an
  // error leaves the phase and the firewall as they are and is returned
  // unchanged. A connect attempt passes "still current", so that a change of
  // an attempt that a disconnect ended never lands after the disconnect's own
  // change.
  using Precondition = std::function<common::Status()>;

  // Each moves the phase on (whatever the choice), then commits its policy
  // while enabled. A failed commit leaves the table as it was; the phase is
  // moved all the same (it is the connection's, not the table's).
  // Connected: the connected policy for `connection`.
  common::Status apply_connected(const vpn::ConnectionInfo& connection, const Precondition& precondition = {});
  // Connecting: the connecting policy letting `bypass` through.
  common::Status apply_connecting(std::vector<BypassEndpoint> bypass, const Precondition& precondition = {});
  // Connecting: the connecting policy letting the connection's WireGuard endpoint through.
  common::Status apply_connecting_from_info(const vpn::ConnectionInfo& connection,
                                            const Precondition& precondition = {});
  // Idle: the blocked policy (the static bypass list only).
  common::Status apply_disconnected(const Precondition& precondition = {});
  // The tunnel is about to go (a disconnect, a lost tunnel): a change of the
  // choice from now on commits the blocked policy, not one for an interface
  // that is going or gone. Nothing is committed here: the policy in force
  // stays until apply_disconnected (or the next change) commits.
  void tunnel_going();

  // The choice in force (the one the table holds).
  KillSwitchChoice status() const;
  // Whether the gateway connections kept across a commit must be let go
  // after it (the adapter's answer, FirewallAdapter::commit_needs_fresh_connections).
  bool commit_needs_fresh_connections() const;
  Phase phase() const;

  // The gateway API endpoints let through while disconnected.
  std::vector<BypassEndpoint> static_bypass() const;

  // Replaces them (the gateway's host name resolved to other addresses). While
  // enabled and idle the blocked policy is applied again with them; otherwise
  // the next one uses them.
  common::Status replace_static_bypass(std::vector<BypassEndpoint> bypass);

 private:
  // The policy of the phase in force for `allow_lan`, with its context.
  common::Result<FirewallPolicy> policy_locked(bool allow_lan, const char** context) const;
  common::Status commit_locked();
  common::Status apply_locked(const FirewallPolicy& policy, const char* context);

  mutable std::mutex mutex_;
  std::vector<BypassEndpoint> static_bypass_;  // guarded by mutex_
  std::unique_ptr<FirewallAdapter> adapter_;  // guarded by mutex_
  bool enabled_ = false;                      // guarded by mutex_
  bool allow_lan_ = false;                    // guarded by mutex_
  Phase phase_ = Phase::Idle;                 // guarded by mutex_
  std::vector<BypassEndpoint> connecting_bypass_;        // guarded by mutex_; while Connecting
  std::optional<vpn::ConnectionInfo> connection_;       // guarded by mutex_; while Connected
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
