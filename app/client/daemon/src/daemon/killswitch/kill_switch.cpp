#include "daemon/killswitch/kill_switch.hpp"

#include <utility>

namespace qorvane::clientd::killswitch {

using common::Error;
using common::Result;
using common::Status;

FirewallPolicy early_boot_policy(bool allow_lan) {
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
  if (c.endpoint.empty() || c.endpoint_port == 0) return Error("VPN endpoint not available");
  if (!c.endpoint_ip) return Error("resolved VPN endpoint IP not available");
  if (c.endpoint_ip->is_v6()) return Error("IPv6 VPN endpoints are unsupported");
  return std::vector<BypassEndpoint>{BypassEndpoint{c.endpoint_port, *c.endpoint_ip, BypassProtocol::Udp}};
}

Result<FirewallPolicy> connected_policy(const vpn::ConnectionInfo& c, bool allow_lan) {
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
  if (!r) return Error(std::move(r).error()).context(context);
  return {};
}

Result<KillSwitchChoice> KillSwitch::configure(bool enabled, bool allow_lan, vpn::VpnState state,
                                               const std::optional<vpn::ConnectionInfo>& connection) {
  return configure(enabled, allow_lan, [&] { return VpnView{state, connection}; });
}

Result<KillSwitchChoice> KillSwitch::configure(bool enabled, bool allow_lan,
                                               const std::function<VpnView()>& read_state) {
  std::lock_guard lock(mutex_);
  // The choice is kept first, whatever the apply below does: the policy
  // changes that follow (a connect that completes, a disconnect) apply it.
  enabled_ = enabled;
  allow_lan_ = allow_lan;
  const KillSwitchChoice choice{enabled, allow_lan};
  if (!enabled) {
    auto r = adapter_->clear();
    if (!r) return Error(std::move(r).error()).context("clear firewall rules");
    return choice;
  }
  const VpnView view = read_state();
  const std::optional<vpn::ConnectionInfo>& connection = view.connection;
  Status applied;
  switch (view.state) {
    case vpn::VpnState::Disconnected:
      applied = apply_locked(blocked_policy(static_bypass_, allow_lan), "apply blocked firewall policy");
      break;
    case vpn::VpnState::Connecting: {
      if (!connection) return Error("connection info missing");
      auto bypass = vpn_endpoint_bypass(*connection);
      if (!bypass) return std::move(bypass).error();
      applied = apply_locked(connecting_policy(std::move(bypass).value(), allow_lan), "apply connecting firewall policy");
      break;
    }
    case vpn::VpnState::Connected: {
      if (!connection) return Error("connection info missing");
      auto policy = connected_policy(*connection, allow_lan);
      if (!policy) return std::move(policy).error();
      applied = apply_locked(policy.value(), "apply connected firewall policy");
      break;
    }
  }
  if (!applied) return std::move(applied).error();
  return choice;
}

namespace {

Status check(const KillSwitch::Precondition& precondition) {
  if (!precondition) return {};
  return precondition();
}

}  // namespace

Status KillSwitch::apply_connected(const vpn::ConnectionInfo& connection, const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return {};
  if (auto st = check(precondition); !st) return st;
  auto policy = connected_policy(connection, allow_lan_);
  if (!policy) return std::move(policy).error();
  return apply_locked(policy.value(), "apply connected firewall policy");
}

Status KillSwitch::apply_connecting(std::vector<BypassEndpoint> bypass, const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return {};
  if (auto st = check(precondition); !st) return st;
  return apply_locked(connecting_policy(std::move(bypass), allow_lan_), "apply connecting firewall policy");
}

Status KillSwitch::apply_connecting_from_info(const vpn::ConnectionInfo& connection, const Precondition& precondition) {
  auto bypass = vpn_endpoint_bypass(connection);
  if (!bypass) return std::move(bypass).error();
  return apply_connecting(std::move(bypass).value(), precondition);
}

Status KillSwitch::apply_disconnected(const Precondition& precondition) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return {};
  if (auto st = check(precondition); !st) return st;
  return apply_locked(blocked_policy(static_bypass_, allow_lan_), "apply blocked firewall policy");
}

std::vector<BypassEndpoint> KillSwitch::static_bypass() const {
  std::lock_guard lock(mutex_);
  return static_bypass_;
}

Status KillSwitch::replace_static_bypass(std::vector<BypassEndpoint> bypass, const std::function<VpnView()>& read_state) {
  std::lock_guard lock(mutex_);
  if (bypass == static_bypass_) return {};
  static_bypass_ = std::move(bypass);
  if (!enabled_ || read_state().state != vpn::VpnState::Disconnected) return {};
  return apply_locked(blocked_policy(static_bypass_, allow_lan_), "apply blocked firewall policy");
}

KillSwitchChoice KillSwitch::status() const {
  std::lock_guard lock(mutex_);
  return KillSwitchChoice{enabled_, allow_lan_};
}

}  // namespace qorvane::clientd::killswitch
