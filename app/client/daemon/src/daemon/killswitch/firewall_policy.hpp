#pragma once
// What a firewall adapter enforces, and the adapter interface behind the kill switch.

#include <optional>
#include <string>
#include <vector>

#include "daemon/killswitch/bypass_endpoint.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::killswitch {

struct FirewallPolicy {
  // Endpoints let through (outbound).
  std::vector<BypassEndpoint> bypass;
  // Alias of the tunnel interface whose traffic is let through.
  std::optional<std::string> tunnel_interface;
  // Present: DNS (port 53) is blocked except to these servers (empty blocks all
  // DNS). Absent: DNS is not treated separately.
  std::optional<std::vector<vpn::IpAddress>> dns_servers;
  // True: enforce the policy. False: an empty rule set.
  bool block = false;
  // Add the local-network and local-discovery exceptions.
  bool allow_lan = false;

  friend bool operator==(const FirewallPolicy&, const FirewallPolicy&) = default;
};

// Firewall operations fail with an error text.
using FirewallResult = common::Result<void, std::string>;

// The firewall behind the kill switch. Destroying it releases what it holds
// and removes no rule.
class FirewallAdapter {
 public:
  virtual ~FirewallAdapter() = default;
  // Replaces every managed rule by the rules of `policy`, as one atomic
  // change; on failure the rules in force before the call stay in force.
  virtual FirewallResult apply(const FirewallPolicy& policy) = 0;
  // Removes every managed rule, as one atomic change.
  virtual FirewallResult clear() = 0;
  // Whether the daemon's gateway connections kept across a commit must be
  // let go after it, so that the next calls connect afresh under the new
  // rules. No by default: rules that admit the daemon's own connections
  // whatever the policy (the Linux backend's, by the sockets' mark) cut none
  // of them, and a connection kept across a commit rides out a stall that a
  // fresh one, with its handshake, would fail in.
  virtual bool commit_needs_fresh_connections() const { return false; }
};

// The early-boot policy: everything blocked, no gateway let through, no DNS
// server allowed, LAN as chosen.
FirewallPolicy early_boot_policy(bool allow_lan);

}  // namespace qorvane::clientd::killswitch
