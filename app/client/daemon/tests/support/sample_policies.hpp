#pragma once
// Firewall policies the kill-switch tests share: the blocked policy with one
// gateway endpoint, and the connected policy with LAN access; and the tunnel
// adapter's identifier they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/killswitch/firewall_policy.hpp"
#include "daemon/vpn/vpn_types.hpp"

namespace qorvane::clientd::test {

inline constexpr std::uint64_t kTunnelLuid = 0x0035000007000000;

inline vpn::IpAddress ip(std::string_view text) { return *vpn::IpAddress::parse(text); }

inline killswitch::FirewallPolicy blocked_policy() {
  return killswitch::FirewallPolicy{
      {killswitch::BypassEndpoint{443, ip("198.51.100.7"), killswitch::BypassProtocol::Tcp}},
      std::nullopt,
      std::vector<vpn::IpAddress>{},
      true,
      false};
}

inline killswitch::FirewallPolicy connected_policy(std::string interface_name = "qorvane0") {
  return killswitch::FirewallPolicy{
      {killswitch::BypassEndpoint{51820, ip("203.0.113.5"), killswitch::BypassProtocol::Udp}},
      std::move(interface_name),
      std::vector<vpn::IpAddress>{ip("10.66.128.1")},
      true,
      true};
}

}  // namespace qorvane::clientd::test
