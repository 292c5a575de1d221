/*
 * Builds the firewall policies the kill switch commits and runs the single KillSwitch that commits
 * them. The free functions turn each phase's inputs into a FirewallPolicy; connected_policy also
 * checks the ConnectionInfo and derives the tunnel's DNS server. KillSwitch keeps the user's
 * choice and the connection phase under one mutex. The apply_* methods move the phase, then call
 * commit_locked, which picks the phase's policy through policy_locked and hands it to the adapter
 * through apply_locked. configure applies first and records the choice only if that succeeds.
 */
#include "daemon/killswitch/kill_switch.hpp"

#include <utility>

namespace qorvane::clientd::killswitch {

using common::Error;
using common::Result;
using common::Status;

FirewallPolicy early_boot_policy(bool allow_lan) {
  // This policy blocks and has an empty bypass list, so unlike blocked_policy it lets no endpoint
  // through.
  return FirewallPolicy{{}, std::nullopt, std::vector<vpn::IpAddress>{}, true, allow_lan};
}

FirewallPolicy blocked_policy(std::vector<BypassEndpoint> static_bypass, bool allow_lan) {
  return FirewallPolicy{std::move(static_bypass), std::nullopt, std::vector<vpn::IpAddress>{}, true, allow_lan};
}

FirewallPolicy connecting_policy(std::vector<BypassEndpoint> bypass, bool allow_lan) {
  return FirewallPolicy{std::move(bypass), std::nullopt, std::vector<vpn::IpAddress>{}, true, allow_lan};
}

vpn::Ipv4Address vpn_dns_server(vpn::Ipv4Address a) {
  return vpn::Ipv4Address(a.octets[0], a.octets[1], static_cast<std::uint8_t>(a.octets[2] & 0xC0), 1);
}

Result<std::vector<BypassEndpoint>> vpn_endpoint_bypass(const vpn::ConnectionInfo& c) {
  // The checks run in this order, so the first missing piece names the error. Only one UDP entry,
  // for the resolved IPv4 endpoint, is ever produced.
  if (c.endpoint.empty() || c.endpoint_port == 0) return Error("VPN endpoint not available");
  if (!c.endpoint_ip) return Error("resolved VPN endpoint IP not available");
  if (c.endpoint_ip->is_v6()) return Error("IPv6 VPN endpoints are unsupported");
  return std::vector<BypassEndpoint>{BypassEndpoint{c.endpoint_port, *c.endpoint_ip, BypassProtocol::Udp}};
}

Result<FirewallPolicy> connected_policy(const vpn::ConnectionInfo& c, bool allow_lan) {
  // The interface is checked first, then the endpoint, and the assigned address only after the
  // bypass is built. A ConnectionInfo missing several fields reports the first one in that order.
  if (c.interface.empty()) return Error("VPN interface name not available");
  FirewallPolicy policy;
  policy.tunnel_interface = c.interface;
  auto bypass = vpn_endpoint_bypass(c);
  if (!bypass) return std::move(bypass).error();
  policy.bypass = std::move(bypass).value();
  if (c.assigned_ip.is_unspecified()) return Error("VPN assigned IP not available");
  policy.dns_servers = std::vector<vpn::IpAddress>{vpn::IpAddress(vpn_dns_server(c.assigned_ip))};
  policy.block = true;
  policy.allow_lan = allow_lan;
  return policy;
}

KillSwitch::KillSwitch(std::vector<BypassEndpoint> static_bypass, std::unique_ptr<FirewallAdapter> adapter)
    : static_bypass_(std::move(static_bypass)), adapter_(std::move(adapter)) {}

Status KillSwitch::apply_locked(const FirewallPolicy& policy, const char* context) {
  auto r = adapter_->apply(policy);
  // The adapter's error is wrapped with the phase's context, such as "apply connecting firewall
  // policy", so callers see which policy failed.
  if (!r) return Error(std::move(r).error()).context(context);
  return {};
}

// Reads phase_ but not enabled_, and takes allow_lan as an argument, so configure can build the
// policy for a choice it has not recorded yet. The caller must hold mutex_.
Result<FirewallPolicy> KillSwitch::policy_locked(bool allow_lan, const char** context) const {
  switch (phase_) {
    case Phase::Idle:
      *context = "apply blocked firewall policy";
      return blocked_policy(static_bypass_, allow_lan);
    case Phase::Connecting:
      *context = "apply connecting firewall policy";
      return connecting_policy(connecting_bypass_, allow_lan);
    case Phase::Connected:
      *context = "apply connected firewall policy";
      // Connected without connection info yields an error rather than a blocked policy, so the
      // table stays as it was.
      if (!connection_) return Error("connection info missing");
      return connected_policy(*connection_, allow_lan);
  }
  return Error("unknown connection phase");
}

Status KillSwitch::commit_locked() {
  // While disabled this succeeds without touching the adapter, so phase changes are still
  // recorded. The matching policy is committed once the switch is enabled.
  if (!enabled_) return {};
  const char* context = "";
  auto policy = policy_locked(allow_lan_, &context);
  if (!policy) return std::move(policy).error();
  return apply_locked(policy.value(), context);
}

Result<KillSwitchChoice> KillSwitch::configure(bool enabled, bool allow_lan) {
  std::lock_guard lock(mutex_);
  const KillSwitchChoice choice{enabled, allow_lan};
  // The choice is taken only once its table (or its absence) is in force: a
  // failure leaves both as they were.
  if (!enabled) {
    auto r = adapter_->clear();
    if (!r) return Error(std::move(r).error()).context("clear firewall rules");
  } else {
    const char* context = "";
    auto policy = policy_locked(allow_lan, &context);
    if (!policy) return std::move(policy).error();
    if (auto applied = apply_locked(policy.value(), context); !applied) return std::move(applied).error();
  }
  // Recorded only after the clear or apply succeeded; any earlier return leaves enabled_ and
  // allow_lan_ unchanged.
  enabled_ = enabled;
  allow_lan_ = allow_lan;
  return choice;
}

void KillSwitch::keep_choice(KillSwitchChoice choice) {
  std::lock_guard lock(mutex_);
  // Sets the choice without committing anything; the next commit_locked applies it.
  enabled_ = choice.enabled;
  allow_lan_ = choice.allow_lan;
}

namespace {

Status check(const KillSwitch::Precondition& precondition) {
  // An empty Precondition (the default argument) always passes.
  if (!precondition) return {};
  return precondition();
}

}  // namespace

// A change of the phase whose precondition fails changes nothing; while
// disabled that is no error (no table to keep in step with the attempt).
Status KillSwitch::apply_connected(const vpn::ConnectionInfo& connection, const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (auto st = check(precondition); !st) return enabled_ ? st : Status{};
  // The phase and connection are updated before the commit, so a failed commit still leaves the
  // switch Connected with this connection.
  phase_ = Phase::Connected;
  connection_ = connection;
  connecting_bypass_.clear();
  return commit_locked();
}

Status KillSwitch::apply_connecting(std::vector<BypassEndpoint> bypass, const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (auto st = check(precondition); !st) return enabled_ ? st : Status{};
  phase_ = Phase::Connecting;
  connecting_bypass_ = std::move(bypass);
  connection_.reset();
  return commit_locked();
}

Status KillSwitch::apply_connecting_from_info(const vpn::ConnectionInfo& connection, const Precondition& precondition) {
  // The endpoint is checked before the lock and the precondition. A ConnectionInfo without an IPv4
  // endpoint therefore fails even while disabled, and the phase stays unchanged.
  auto bypass = vpn_endpoint_bypass(connection);
  if (!bypass) return std::move(bypass).error();
  return apply_connecting(std::move(bypass).value(), precondition);
}

Status KillSwitch::apply_disconnected(const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (auto st = check(precondition); !st) return enabled_ ? st : Status{};
  phase_ = Phase::Idle;
  connecting_bypass_.clear();
  connection_.reset();
  return commit_locked();
}

void KillSwitch::tunnel_going() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Idle;
  connecting_bypass_.clear();
  // Clearing connection_ means a later commit can no longer build the connected policy for this
  // tunnel's interface.
  connection_.reset();
}

std::vector<BypassEndpoint> KillSwitch::static_bypass() const {
  std::lock_guard lock(mutex_);
  return static_bypass_;
}

Status KillSwitch::replace_static_bypass(std::vector<BypassEndpoint> bypass) {
  std::lock_guard lock(mutex_);
  // An equal list returns before anything changes, so re-resolving to the same addresses does not
  // re-apply the table.
  if (bypass == static_bypass_) return {};
  static_bypass_ = std::move(bypass);
  // The new list is stored even when no commit follows. The Connecting and Connected policies
  // never include it, so only an enabled, Idle switch re-applies.
  if (!enabled_ || phase_ != Phase::Idle) return {};
  return apply_locked(blocked_policy(static_bypass_, allow_lan_), "apply blocked firewall policy");
}

KillSwitchChoice KillSwitch::status() const {
  std::lock_guard lock(mutex_);
  return KillSwitchChoice{enabled_, allow_lan_};
}

bool KillSwitch::commit_needs_fresh_connections() const {
  std::lock_guard lock(mutex_);
  return adapter_->commit_needs_fresh_connections();
}

KillSwitch::Phase KillSwitch::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

}  // namespace qorvane::clientd::killswitch
