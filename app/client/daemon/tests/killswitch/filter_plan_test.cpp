// The filter plan: order, names, conditions, weights and flags of each policy's filters.

#include "adapters/firewall/wfp/filter_plan.hpp"

#include <gtest/gtest.h>

#include "support/sample_policies.hpp"

#include <string>
#include <vector>

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;
using killswitch::FirewallPolicy;
using vpn::IpAddress;

using test::ip;
// Builds an IpNetwork from address text, parsed by test::ip, and a prefix length.
IpNetwork net(std::string_view text, std::uint8_t prefix) { return IpNetwork{ip(text), prefix}; }

// A failed build is recorded as a test failure with its error text, but the function returns an
// empty plan so the calling test can go on.
FilterPlan plan_of(const FirewallPolicy& p) {
  auto r = build_filter_plan(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : FilterPlan{};
}

// The filter names in plan order, which is the order the tests compare.
std::vector<std::string> names(const FilterPlan& plan) {
  std::vector<std::string> out;
  for (const auto& f : plan) out.push_back(f.name);
  return out;
}

// These 19 filters open each blocking plan that is checked by name here; with the four of
// kFinalNames they make up the 23 of a plan that has nothing else.
const std::vector<std::string> kFixedNames = {
    "boot-time block-all connect-v4",
    "boot-time block-all connect-v6",
    "boot-time block-all recv-accept-v4",
    "boot-time block-all recv-accept-v6",
    "allow loopback connect-v4",
    "allow loopback connect-v6",
    "allow loopback recv-accept-v4",
    "allow loopback recv-accept-v6",
    "allow dhcpv4 outbound connect-v4",
    "allow dhcpv4 inbound recv-accept-v4",
    "allow dhcpv6 outbound ff02::1:2/128",
    "allow dhcpv6 outbound ff05::1:3/128",
    "allow dhcpv6 inbound recv-accept-v6",
    "allow ndp router solicitation",
    "allow ndp router advertisement",
    "allow ndp neighbor solicitation outbound",
    "allow ndp neighbor solicitation inbound",
    "allow ndp neighbor advertisement connect-v6",
    "allow ndp neighbor advertisement recv-accept-v6",
};
// The four block-all filters close each plan; their weight 0 and persistence are checked in
// WeightsActionsAndPersistence.
const std::vector<std::string> kFinalNames = {"block-all connect-v4", "block-all connect-v6", "block-all recv-accept-v4",
                                              "block-all recv-accept-v6"};
// One DNS block per IP version and transport, always UDP before TCP within each version.
const std::vector<std::string> kDnsBlockNames = {"block dns connect-v4 Udp", "block dns connect-v4 Tcp",
                                                 "block dns connect-v6 Udp", "block dns connect-v6 Tcp"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 19 fixed + 1 bypass + 4 DNS blocks + 4 final = 28 filters; the bypass sits at slot 19, right
// after the fixed filters, with weight 14, and its conditions list protocol, port and a /32
// address in that order.
TEST(FilterPlan, BlockedPolicyWithOneGatewayEndpoint) {
  const auto plan = plan_of(test::blocked_policy());
  EXPECT_EQ(names(plan), concat({kFixedNames, {"allow bypass 198.51.100.7:443 Tcp"}, kDnsBlockNames, kFinalNames}));
  ASSERT_EQ(plan.size(), 28u);
  const FilterSpec& bypass = plan[19];
  EXPECT_EQ(bypass.layer, FilterLayer::ConnectV4);
  EXPECT_FALSE(bypass.block);
  EXPECT_EQ(bypass.weight, 14);
  EXPECT_EQ(bypass.conditions,
            (std::vector<FilterCondition>{cond::Protocol{6}, cond::RemotePort{443},
                                          cond::RemoteAddress{net("198.51.100.7", 32)}}));
}

TEST(FilterPlan, ConnectedPolicyWithLan) {
  const auto plan = plan_of(test::connected_policy());
  const std::vector<std::string> lan = {
      "allow lan outbound connect-v4 10.0.0.0/8",         "allow lan inbound recv-accept-v4 10.0.0.0/8",
      "allow lan outbound connect-v4 172.16.0.0/12",      "allow lan inbound recv-accept-v4 172.16.0.0/12",
      "allow lan outbound connect-v4 192.168.0.0/16",     "allow lan inbound recv-accept-v4 192.168.0.0/16",
      "allow lan outbound connect-v4 169.254.0.0/16",     "allow lan inbound recv-accept-v4 169.254.0.0/16",
      "allow lan outbound connect-v6 fe80::/10",          "allow lan inbound recv-accept-v6 fe80::/10",
      "allow lan outbound connect-v6 fc00::/7",           "allow lan inbound recv-accept-v6 fc00::/7",
      "allow lan discovery connect-v4 255.255.255.255/32", "allow lan discovery connect-v4 224.0.0.0/24",
      "allow lan discovery connect-v4 239.0.0.0/8",       "allow lan discovery connect-v6 ff01::/16",
      "allow lan discovery connect-v6 ff02::/16",         "allow lan discovery connect-v6 ff03::/16",
      "allow lan discovery connect-v6 ff04::/16",         "allow lan discovery connect-v6 ff05::/16",
  };
  EXPECT_EQ(names(plan), concat({kFixedNames,
                                 {"allow bypass 203.0.113.5:51820 Udp", "allow tunnel connect-v4", "allow tunnel connect-v6",
                                  "allow dns connect-v4 10.66.128.1 Udp", "allow dns connect-v4 10.66.128.1 Tcp"},
                                 kDnsBlockNames, lan, kFinalNames}));
  ASSERT_EQ(plan.size(), 52u);
  // The DNS permits carry the tunnel interface as their fourth condition.
  EXPECT_EQ(plan[22].conditions,
            (std::vector<FilterCondition>{cond::Protocol{17}, cond::RemotePort{53},
                                          cond::RemoteAddress{net("10.66.128.1", 32)}, cond::LocalInterface{"qorvane0"}}));
  // The TCP permit differs from the UDP one only in its first condition.
  EXPECT_EQ(plan[23].conditions[0], FilterCondition{cond::Protocol{6}});
  // The tunnel permit's only condition is the local interface, so any traffic on qorvane0 is let
  // through.
  EXPECT_EQ(plan[20].conditions, (std::vector<FilterCondition>{cond::LocalInterface{"qorvane0"}}));
}

// Weight, action and flags by name prefix: every filter of the richest plan.
TEST(FilterPlan, WeightsActionsAndPersistence) {
  struct Row {
    std::string prefix;
    std::uint8_t weight;
    bool block;
    bool persistent;
    bool boot_time;
  };
  const std::vector<Row> rows = {
      {"boot-time block-all ", 15, true, false, true}, {"allow loopback ", 5, false, true, false},
      {"allow dhcp", 5, false, true, false},           {"allow ndp ", 5, false, true, false},
      {"allow bypass ", 14, false, true, false},       {"allow tunnel ", 15, false, false, false},
      {"allow dns ", 13, false, true, false},          {"block dns ", 12, true, true, false},
      {"allow lan ", 5, false, true, false},           {"block-all ", 0, true, true, false},
  };
  for (const auto& f : plan_of(test::connected_policy())) {
    const Row* match = nullptr;
    for (const auto& r : rows)
      if (f.name.rfind(r.prefix, 0) == 0) match = &r;
    ASSERT_NE(match, nullptr) << f.name;
    EXPECT_EQ(f.weight, match->weight) << f.name;
    EXPECT_EQ(f.block, match->block) << f.name;
    EXPECT_EQ(f.persistent, match->persistent) << f.name;
    // Only the tunnel permits and the boot-time blocks are not persistent, and only the boot-time
    // blocks carry boot_time; the boot-time block-all weighs 15, while the final block-all weighs
    // 0.
    EXPECT_EQ(f.boot_time, match->boot_time) << f.name;
  }
}

// Slots refer to blocked_policy's 28-filter plan: 0 is the first boot-time block, 8–18 are the
// DHCP and NDP permits, 20 and 23 are the UDP IPv4 and TCP IPv6 DNS blocks (shifted by the one
// bypass at 19), and 27 is the last block-all.
TEST(FilterPlan, FixedConditions) {
  const auto plan = plan_of(test::blocked_policy());
  struct Case {
    std::size_t slot;
    FilterLayer layer;
    std::vector<FilterCondition> conditions;
  };
  const std::vector<Case> cases = {
      {0, FilterLayer::ConnectV4, {}},
      {5, FilterLayer::ConnectV6, {cond::Flags{1}}},
      {8, FilterLayer::ConnectV4,
       {cond::Protocol{17}, cond::LocalPort{68}, cond::RemotePort{67}, cond::RemoteAddress{net("255.255.255.255", 32)}}},
      {9, FilterLayer::RecvAcceptV4, {cond::Protocol{17}, cond::RemotePort{67}, cond::LocalPort{68}}},
      {11, FilterLayer::ConnectV6,
       {cond::Protocol{17}, cond::LocalAddress{net("fe80::", 10)}, cond::LocalPort{546}, cond::RemotePort{547},
        cond::RemoteAddress{net("ff05::1:3", 128)}}},
      {12, FilterLayer::RecvAcceptV6,
       {cond::Protocol{17}, cond::RemoteAddress{net("fe80::", 10)}, cond::RemotePort{547}, cond::LocalPort{546}}},
      {13, FilterLayer::ConnectV6, {cond::Protocol{58}, cond::IcmpType{133}, cond::RemoteAddress{net("ff02::2", 128)}}},
      {14, FilterLayer::RecvAcceptV6, {cond::Protocol{58}, cond::IcmpType{134}, cond::RemoteAddress{net("fe80::", 10)}}},
      {15, FilterLayer::ConnectV6,
       {cond::Protocol{58}, cond::IcmpType{135}, cond::RemoteAddress{net("ff02::1:ff00:0", 104)}}},
      {16, FilterLayer::RecvAcceptV6, {cond::Protocol{58}, cond::IcmpType{135}}},
      {18, FilterLayer::RecvAcceptV6, {cond::Protocol{58}, cond::IcmpType{136}}},
      {20, FilterLayer::ConnectV4, {cond::Protocol{17}, cond::RemotePort{53}}},
      {23, FilterLayer::ConnectV6, {cond::Protocol{6}, cond::RemotePort{53}}},
      {27, FilterLayer::RecvAcceptV6, {}},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.slot, plan.size());
    EXPECT_EQ(plan[c.slot].layer, c.layer) << plan[c.slot].name;
    EXPECT_EQ(plan[c.slot].conditions, c.conditions) << plan[c.slot].name;
  }
}

TEST(FilterPlan, Counts) {
  struct Case {
    const char* what;
    FirewallPolicy policy;
    std::size_t count;
  };
  // The policy's aggregate order is {bypass, tunnel interface, DNS servers, block, allow LAN};
  // each case starts from blocking on with nothing else and changes one field.
  auto with = [](auto f) {
    FirewallPolicy p{{}, std::nullopt, std::nullopt, true, false};
    f(p);
    return p;
  };
  // 23 fixed; an engaged but empty DNS list adds the 4 blocks (27); two servers add a UDP and a
  // TCP permit each (23 + 4 + 4 = 31); a tunnel adds 2 (25); LAN adds 20 (43).
  const std::vector<Case> cases = {
      {"block off", with([](auto& p) { p.block = false; }), 0},
      {"fixed only", with([](auto&) {}), 23},
      {"dns restricted to none", with([](auto& p) { p.dns_servers.emplace(); }), 27},
      {"two dns servers", with([](auto& p) { p.dns_servers = std::vector<IpAddress>{ip("10.0.0.1"), ip("fd00::1")}; }),
       31},
      {"tunnel without dns", with([](auto& p) { p.tunnel_interface = "qorvane0"; }), 25},
      {"lan", with([](auto& p) { p.allow_lan = true; }), 43},
      {"early boot", killswitch::early_boot_policy(true), 47},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_of(c.policy).size(), c.count) << c.what;
}

TEST(FilterPlan, Ipv6DnsServerUsesConnectV6) {
  // With no bypass, the first DNS permit takes slot 19; an IPv6 server gets the ConnectV6 layer
  // and a /128 address, and with no tunnel there is no interface condition.
  FirewallPolicy p{{}, std::nullopt, std::vector<IpAddress>{ip("2001:db8::53")}, true, false};
  const auto plan = plan_of(p);
  ASSERT_GT(plan.size(), 20u);
  EXPECT_EQ(plan[19].name, "allow dns connect-v6 2001:db8::53 Udp");
  EXPECT_EQ(plan[19].layer, FilterLayer::ConnectV6);
  EXPECT_EQ(plan[19].conditions,
            (std::vector<FilterCondition>{cond::Protocol{17}, cond::RemotePort{53},
                                          cond::RemoteAddress{net("2001:db8::53", 128)}}));
  EXPECT_EQ(plan[20].name, "allow dns connect-v6 2001:db8::53 Tcp");
}

TEST(FilterPlan, Failures) {
  const BypassEndpoint v6{443, ip("2001:db8::1"), BypassProtocol::Tcp};
  // The IPv6 bypass endpoint is refused only once blocking is on; with block false the plan is
  // empty and no error is raised.
  FirewallPolicy p{{v6}, std::nullopt, std::nullopt, false, false};
  // With blocking off nothing else is looked at.
  EXPECT_TRUE(plan_of(p).empty());
  p.block = true;
  auto r = build_filter_plan(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPv6 bypass endpoints are unsupported in v1");
}

TEST(FilterPlan, SlotLimit) {
  // 23 fixed filters plus one per bypass endpoint.
  auto policy_with = [](std::size_t endpoints) {
    FirewallPolicy p{{}, std::nullopt, std::nullopt, true, false};
    for (std::size_t i = 0; i < endpoints; ++i) {
      // Each endpoint gets a distinct port, 1000 + i, on the same address, so each one adds one
      // filter.
      p.bypass.push_back(BypassEndpoint{static_cast<std::uint16_t>(1000 + i), ip("192.0.2.1"), BypassProtocol::Tcp});
    }
    return p;
  };
  // 23 fixed + 1001 bypass = 1024, exactly MAX_MANAGED_FILTERS; one more endpoint gives 1025 and
  // must be rejected with both counts in the message.
  auto fits = build_filter_plan(policy_with(1001));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), MAX_MANAGED_FILTERS);
  auto over = build_filter_plan(policy_with(1002));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "planned 1025 filters but only 1024 managed filter slots are available");
}

TEST(FilterPlan, NetworkText) {
  // to_string prints the address in compressed form followed by "/" and the prefix length, for
  // IPv6 and IPv4 alike.
  EXPECT_EQ(net("ff02::1:ff00:0", 104).to_string(), "ff02::1:ff00:0/104");
  EXPECT_EQ(net("255.255.255.255", 32).to_string(), "255.255.255.255/32");
}

}  // namespace
}  // namespace qorvane::clientd::adapters::firewall::wfp
