/*
 * Turns a kill-switch policy into an ordered list of filter specifications for the filtering
 * engine. build_filter_plan walks fixed groups in turn: boot-time blocks, loopback, DHCP,
 * neighbour discovery, bypass endpoints, the tunnel, DNS, the local network and a final block-all.
 * Each group is appended through push_filter, or through push_filter_per_layer, which stamps one
 * copy per layer with the layer's name appended. Every filter carries a weight from the constants
 * below, and the finished plan is checked against MAX_MANAGED_FILTERS before it is returned.
 */
#include "adapters/firewall/wfp/filter_plan.hpp"

#include <fmt/format.h>

#include <utility>

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

using killswitch::BypassProtocol;
using vpn::IpAddress;
using vpn::Ipv4Address;
using vpn::Ipv6Address;

// IANA protocol numbers as the conditions compare them: 17 is UDP, 6 is TCP, 58 is ICMPv6.
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kIcmpV6 = 58;

// The order of these weights matters more than their values. DNS permits (13) sit above the
// port-53 blocks (12), so a listed server gets through while every other is blocked. The block-all
// (0) sits beneath every permit. kWeightBypass comes from the header.
constexpr std::uint8_t kWeightFixed = 5;
constexpr std::uint8_t kWeightTunnel = 15;
constexpr std::uint8_t kWeightDnsAllow = 13;
constexpr std::uint8_t kWeightDnsBlock = 12;
constexpr std::uint8_t kWeightBootTime = 15;
constexpr std::uint8_t kWeightBlockAll = 0;

// The text must parse, since the optional is dereferenced without a check; only the literals below
// are given to it.
IpNetwork net(std::string_view address, std::uint8_t prefix) {
  return IpNetwork{*IpAddress::parse(address), prefix};
}

// A single host: /32 for IPv4, /128 for IPv6.
IpNetwork host_network(const IpAddress& a) { return IpNetwork{a, static_cast<std::uint8_t>(a.is_v4() ? 32 : 128)}; }

// Anything that is not UDP maps to TCP.
std::uint8_t protocol_number(BypassProtocol p) { return p == BypassProtocol::Udp ? kUdp : kTcp; }

// Each DNS rule is made once per protocol, UDP then TCP.
constexpr BypassProtocol kUdpTcp[] = {BypassProtocol::Udp, BypassProtocol::Tcp};

}  // namespace

std::string_view to_string(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::ConnectV4: return "connect-v4";
    case FilterLayer::ConnectV6: return "connect-v6";
    case FilterLayer::RecvAcceptV4: return "recv-accept-v4";
    case FilterLayer::RecvAcceptV6: return "recv-accept-v6";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", address.to_string(), prefix_length); }

// The arguments map in order onto the FilterSpec fields, except that the conditions move to second
// place.
void push_filter(FilterPlan& plan, std::string name, FilterLayer layer, bool block, std::uint8_t weight,
                 bool persistent, bool boot_time, std::vector<FilterCondition> conditions) {
  plan.push_back(FilterSpec{std::move(name), std::move(conditions), layer, block, weight, persistent, boot_time});
}

// Makes one filter per layer, named "<base> <layer>", e.g. "block-all connect-v4"; the conditions
// are copied for each.
void push_filter_per_layer(FilterPlan& plan, std::string_view base_name, const std::vector<FilterLayer>& layers,
                           bool block, std::uint8_t weight, bool persistent, bool boot_time,
                           const std::vector<FilterCondition>& conditions) {
  for (FilterLayer layer : layers) {
    push_filter(plan, fmt::format("{} {}", base_name, to_string(layer)), layer, block, weight, persistent, boot_time,
                conditions);
  }
}

common::Result<FilterPlan, std::string> build_filter_plan(const killswitch::FirewallPolicy& policy) {
  FilterPlan plan;
  // A policy that does not block needs no filters at all, so an empty plan is a success.
  if (!policy.block) return plan;
  // Checked before any filter is built, so a rejected policy yields only the error text, and the
  // bypass filters below can use ConnectV4 alone.
  for (const auto& b : policy.bypass) {
    if (b.ip.is_v6()) return std::string("IPv6 bypass endpoints are unsupported in v1");
  }

  // The layers come from kAllLayers. The boot-time block is the only boot-time filter, and with
  // the tunnel filters the only non-persistent ones.
  const std::vector<FilterLayer> all(std::begin(kAllLayers), std::end(kAllLayers));
  constexpr bool kPermit = false;
  constexpr bool kBlock = true;
  constexpr bool kPersistent = true;
  constexpr bool kNotBoot = false;
  using namespace cond;

  // 1. Boot-time blocks, enforced before the filtering engine starts.
  push_filter_per_layer(plan, "boot-time block-all", all, kBlock, kWeightBootTime, false, true, {});
  // 2. Loopback.
  push_filter_per_layer(plan, "allow loopback", all, kPermit, kWeightFixed, kPersistent, kNotBoot,
                        {Flags{0x00000001}});
  // 3-4. DHCPv4.
  push_filter(plan, "allow dhcpv4 outbound connect-v4", FilterLayer::ConnectV4, kPermit, kWeightFixed, kPersistent,
              kNotBoot, {Protocol{kUdp}, LocalPort{68}, RemotePort{67}, RemoteAddress{net("255.255.255.255", 32)}});
  // Inbound DHCPv4 is matched on ports alone, from any address.
  push_filter(plan, "allow dhcpv4 inbound recv-accept-v4", FilterLayer::RecvAcceptV4, kPermit, kWeightFixed,
              kPersistent, kNotBoot, {Protocol{kUdp}, RemotePort{67}, LocalPort{68}});
  // 5-6. DHCPv6.
  for (const IpNetwork& server : {net("ff02::1:2", 128), net("ff05::1:3", 128)}) {
    // Outbound DHCPv6 to each of the two multicast server groups, only from a link-local source,
    // e.g. "allow dhcpv6 outbound ff02::1:2/128".
    push_filter(plan, fmt::format("allow dhcpv6 outbound {}", server.to_string()), FilterLayer::ConnectV6, kPermit,
                kWeightFixed, kPersistent, kNotBoot,
                {Protocol{kUdp}, LocalAddress{net("fe80::", 10)}, LocalPort{546}, RemotePort{547},
                 RemoteAddress{server}});
  }
  push_filter(plan, "allow dhcpv6 inbound recv-accept-v6", FilterLayer::RecvAcceptV6, kPermit, kWeightFixed,
              kPersistent, kNotBoot, {Protocol{kUdp}, RemoteAddress{net("fe80::", 10)}, RemotePort{547}, LocalPort{546}});
  // 7-11. IPv6 neighbour discovery.
  push_filter(plan, "allow ndp router solicitation", FilterLayer::ConnectV6, kPermit, kWeightFixed, kPersistent,
              kNotBoot, {Protocol{kIcmpV6}, IcmpType{133}, RemoteAddress{net("ff02::2", 128)}});
  push_filter(plan, "allow ndp router advertisement", FilterLayer::RecvAcceptV6, kPermit, kWeightFixed, kPersistent,
              kNotBoot, {Protocol{kIcmpV6}, IcmpType{134}, RemoteAddress{net("fe80::", 10)}});
  // Outbound solicitations go to the solicited-node multicast range ff02::1:ff00:0/104; inbound
  // ones are matched on type alone.
  push_filter(plan, "allow ndp neighbor solicitation outbound", FilterLayer::ConnectV6, kPermit, kWeightFixed,
              kPersistent, kNotBoot, {Protocol{kIcmpV6}, IcmpType{135}, RemoteAddress{net("ff02::1:ff00:0", 104)}});
  push_filter(plan, "allow ndp neighbor solicitation inbound", FilterLayer::RecvAcceptV6, kPermit, kWeightFixed,
              kPersistent, kNotBoot, {Protocol{kIcmpV6}, IcmpType{135}});
  push_filter_per_layer(plan, "allow ndp neighbor advertisement", {FilterLayer::ConnectV6, FilterLayer::RecvAcceptV6},
                        kPermit, kWeightFixed, kPersistent, kNotBoot, {Protocol{kIcmpV6}, IcmpType{136}});

  // 12. Bypass endpoints.
  for (const auto& b : policy.bypass) {
    // These permits carry kWeightBypass, which admits_own_traffic_only in the nftables backend
    // uses to pick them out as exceptions for the daemon's own sockets.
    push_filter(plan, fmt::format("allow bypass {}:{} {}", b.ip.to_string(), b.port, killswitch::to_string(b.protocol)),
                FilterLayer::ConnectV4, kPermit, kWeightBypass, kPersistent, kNotBoot,
                {Protocol{protocol_number(b.protocol)}, RemotePort{b.port}, RemoteAddress{host_network(b.ip)}});
  }

  // 13. The tunnel interface (not persistent: it names an interface of this boot).
  if (policy.tunnel_interface) {
    // Matched by local interface alone, on both families.
    for (FilterLayer layer : {FilterLayer::ConnectV4, FilterLayer::ConnectV6}) {
      push_filter(plan, fmt::format("allow tunnel {}", to_string(layer)), layer, kPermit, kWeightTunnel, false,
                  kNotBoot, {LocalInterface{*policy.tunnel_interface}});
    }
  }

  if (policy.dns_servers) {
    // 14. The allowed DNS servers.
    for (const IpAddress& server : *policy.dns_servers) {
      // The server's family picks the layer, and each server gets a UDP and a TCP permit: two
      // servers make four permits.
      const FilterLayer layer = server.is_v4() ? FilterLayer::ConnectV4 : FilterLayer::ConnectV6;
      for (BypassProtocol p : kUdpTcp) {
        std::vector<FilterCondition> conditions{Protocol{protocol_number(p)}, RemotePort{53},
                                                RemoteAddress{host_network(server)}};
        // With a tunnel interface named, the listed servers are admitted only through it.
        if (policy.tunnel_interface) conditions.emplace_back(LocalInterface{*policy.tunnel_interface});
        push_filter(plan, fmt::format("allow dns {} {} {}", to_string(layer), server.to_string(), killswitch::to_string(p)),
                    layer, kPermit, kWeightDnsAllow, kPersistent, kNotBoot, std::move(conditions));
      }
    }
    // 15. Every other DNS server.
    for (FilterLayer layer : {FilterLayer::ConnectV4, FilterLayer::ConnectV6}) {
      // The blocks match port 53 to any address on both families: four filters, whatever the
      // number of servers.
      for (BypassProtocol p : kUdpTcp) {
        push_filter(plan, fmt::format("block dns {} {}", to_string(layer), killswitch::to_string(p)), layer, kBlock,
                    kWeightDnsBlock, kPersistent, kNotBoot, {Protocol{protocol_number(p)}, RemotePort{53}});
      }
    }
  }

  if (policy.allow_lan) {
    // 16. Local networks, both ways.
    for (const IpNetwork& n : {net("10.0.0.0", 8), net("172.16.0.0", 12), net("192.168.0.0", 16),
                               net("169.254.0.0", 16), net("fe80::", 10), net("fc00::", 7)}) {
      // Each range gets an outbound and an inbound permit on its family's layers: six ranges make
      // twelve filters.
      const bool v4 = n.address.is_v4();
      const FilterLayer out = v4 ? FilterLayer::ConnectV4 : FilterLayer::ConnectV6;
      const FilterLayer in = v4 ? FilterLayer::RecvAcceptV4 : FilterLayer::RecvAcceptV6;
      push_filter(plan, fmt::format("allow lan outbound {} {}", to_string(out), n.to_string()), out, kPermit,
                  kWeightFixed, kPersistent, kNotBoot, {RemoteAddress{n}});
      push_filter(plan, fmt::format("allow lan inbound {} {}", to_string(in), n.to_string()), in, kPermit,
                  kWeightFixed, kPersistent, kNotBoot, {RemoteAddress{n}});
    }
    // 17. Local discovery.
    for (const IpNetwork& n : {net("255.255.255.255", 32), net("224.0.0.0", 24), net("239.0.0.0", 8),
                               net("ff01::", 16), net("ff02::", 16), net("ff03::", 16), net("ff04::", 16),
                               net("ff05::", 16)}) {
      // Broadcast and multicast destinations get outbound permits only, eight filters in all.
      const FilterLayer layer = n.address.is_v4() ? FilterLayer::ConnectV4 : FilterLayer::ConnectV6;
      push_filter(plan, fmt::format("allow lan discovery {} {}", to_string(layer), n.to_string()), layer, kPermit,
                  kWeightFixed, kPersistent, kNotBoot, {RemoteAddress{n}});
    }
  }

  // 18. Everything else.
  push_filter_per_layer(plan, "block-all", all, kBlock, kWeightBlockAll, kPersistent, kNotBoot, {});

  // The cap is checked on the finished plan, so a policy with many bypass endpoints or DNS servers
  // fails here as a whole rather than being cut short.
  if (plan.size() > MAX_MANAGED_FILTERS) {
    return fmt::format("planned {} filters but only {} managed filter slots are available", plan.size(),
                       MAX_MANAGED_FILTERS);
  }
  return plan;
}

}  // namespace qorvane::clientd::adapters::firewall::wfp
