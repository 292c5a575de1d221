// The kill switch's policies and stored choice, over a recording firewall.

#include "daemon/killswitch/kill_switch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qorvane::clientd::killswitch {
namespace {

using vpn::ConnectionInfo;
using vpn::IpAddress;
using vpn::Ipv4Address;
using vpn::VpnState;

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// Records every call; fails the next call when `fail` is set.
struct Recorder {
  std::vector<std::string> calls;  // "apply" or "clear"
  std::vector<FirewallPolicy> applied;
  bool fail = false;
};

class RecordingFirewall final : public FirewallAdapter {
 public:
  explicit RecordingFirewall(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  FirewallResult apply(const FirewallPolicy& policy) override {
    r_->calls.push_back("apply");
    if (r_->fail) return std::string("apply refused");
    r_->applied.push_back(policy);
    return {};
  }
  FirewallResult clear() override {
    r_->calls.push_back("clear");
    if (r_->fail) return std::string("clear refused");
    return {};
  }

 private:
  std::shared_ptr<Recorder> r_;
};

const BypassEndpoint kGateway{443, ip("198.51.100.7"), BypassProtocol::Tcp};

ConnectionInfo connected_info() {
  ConnectionInfo c;
  c.server_id = "gw-1";
  c.endpoint = "wg.example.net";
  c.interface = "qorvane0";
  c.assigned_ip = Ipv4Address(10, 66, 130, 7);
  c.endpoint_port = 51820;
  c.endpoint_ip = ip("203.0.113.5");
  return c;
}

class KillSwitchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  KillSwitch ks{{kGateway}, std::make_unique<RecordingFirewall>(rec)};
};

TEST_F(KillSwitchTest, ConfigureByStateAndChoice) {
  struct Case {
    const char* what;
    bool enabled;
    bool allow_lan;
    VpnState state;
    std::optional<ConnectionInfo> info;
    std::string call;                     // the adapter call made
    std::optional<FirewallPolicy> policy;  // the policy applied
  };
  const FirewallPolicy blocked{{kGateway}, std::nullopt, std::vector<IpAddress>{}, true, true};
  const FirewallPolicy connecting{{BypassEndpoint{51820, ip("203.0.113.5"), BypassProtocol::Udp}},
                                  std::nullopt,
                                  std::vector<IpAddress>{},
                                  true,
                                  false};
  const FirewallPolicy connected{{BypassEndpoint{51820, ip("203.0.113.5"), BypassProtocol::Udp}},
                                 std::string("qorvane0"),
                                 std::vector<IpAddress>{ip("10.66.128.1")},
                                 true,
                                 false};
  const std::vector<Case> cases = {
      {"disabled clears whatever the state", false, true, VpnState::Connected, std::nullopt, "clear", std::nullopt},
      {"disconnected: blocked", true, true, VpnState::Disconnected, std::nullopt, "apply", blocked},
      {"connecting: endpoint only", true, false, VpnState::Connecting, connected_info(), "apply", connecting},
      {"connected", true, false, VpnState::Connected, connected_info(), "apply", connected},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<Recorder>();
    KillSwitch k({kGateway}, std::make_unique<RecordingFirewall>(r));
    auto result = k.configure(c.enabled, c.allow_lan, c.state, c.info);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().message();
    EXPECT_EQ(*result, (KillSwitchChoice{c.enabled, c.allow_lan})) << c.what;
    EXPECT_EQ(k.status(), (KillSwitchChoice{c.enabled, c.allow_lan})) << c.what;
    EXPECT_EQ(r->calls, std::vector<std::string>{c.call}) << c.what;
    if (c.policy) {
      ASSERT_EQ(r->applied.size(), 1u) << c.what;
      EXPECT_EQ(r->applied[0], *c.policy) << c.what;
    }
  }
}

TEST_F(KillSwitchTest, ConfigureKeepsTheChoiceWhenItsApplyFails) {
  struct Case {
    const char* what;
    bool enabled;
    bool allow_lan;
    VpnState state;
    std::optional<ConnectionInfo> info;
    bool adapter_fails;
    std::string message;
    std::size_t adapter_calls;
  };
  ConnectionInfo no_interface = connected_info();
  no_interface.interface.clear();
  ConnectionInfo no_address = connected_info();
  no_address.assigned_ip = Ipv4Address();
  ConnectionInfo v6_endpoint = connected_info();
  v6_endpoint.endpoint_ip = ip("2001:db8::5");
  ConnectionInfo unresolved = connected_info();
  unresolved.endpoint_ip.reset();
  ConnectionInfo no_port = connected_info();
  no_port.endpoint_port = 0;
  const std::vector<Case> cases = {
      {"clear refused", false, true, VpnState::Disconnected, std::nullopt, true, "clear firewall rules", 1},
      {"blocked refused", true, true, VpnState::Disconnected, std::nullopt, true, "apply blocked firewall policy", 1},
      {"connecting refused", true, true, VpnState::Connecting, connected_info(), true, "apply connecting firewall policy", 1},
      {"connected refused", true, true, VpnState::Connected, connected_info(), true, "apply connected firewall policy", 1},
      {"connecting without record", true, true, VpnState::Connecting, std::nullopt, false, "connection info missing", 0},
      {"connected without record", true, true, VpnState::Connected, std::nullopt, false, "connection info missing", 0},
      {"no interface", true, true, VpnState::Connected, no_interface, false, "VPN interface name not available", 0},
      {"no assigned address", true, true, VpnState::Connected, no_address, false, "VPN assigned IP not available", 0},
      {"IPv6 endpoint", true, true, VpnState::Connecting, v6_endpoint, false, "IPv6 VPN endpoints are unsupported", 0},
      {"unresolved endpoint", true, true, VpnState::Connected, unresolved, false, "resolved VPN endpoint IP not available", 0},
      {"no endpoint port", true, true, VpnState::Connecting, no_port, false, "VPN endpoint not available", 0},
  };
  for (const auto& c : cases) {
    rec->calls.clear();
    rec->fail = c.adapter_fails;
    auto result = ks.configure(c.enabled, c.allow_lan, c.state, c.info);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
    if (c.adapter_fails) {
      // The adapter's text is the cause, not part of the outermost message.
      EXPECT_EQ(result.error().chain().size(), 2u) << c.what;
    }
    EXPECT_EQ(rec->calls.size(), c.adapter_calls) << c.what;
    // The choice is stored before the apply, and stays stored.
    EXPECT_EQ(ks.status(), (KillSwitchChoice{c.enabled, c.allow_lan})) << c.what;
    // Start each case from the kill switch off with LAN refused.
    rec->fail = false;
    ASSERT_TRUE(ks.configure(false, false, VpnState::Disconnected, std::nullopt).ok());
  }
}

// Turned on while a connect has no endpoint yet: the apply fails, but the
// connect's next policy changes follow the choice.
TEST_F(KillSwitchTest, AChoiceWhoseApplyFailedGovernsTheNextPolicyChanges) {
  ConnectionInfo connecting;
  connecting.server_id = "nl-ams-1";
  auto result = ks.configure(true, true, VpnState::Connecting, connecting);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "VPN endpoint not available");
  EXPECT_TRUE(rec->calls.empty());
  ASSERT_TRUE(ks.apply_connecting_from_info(connected_info()).ok());
  ASSERT_TRUE(ks.apply_connected(connected_info()).ok());
  ASSERT_EQ(rec->applied.size(), 2u);
  EXPECT_EQ(rec->applied[1].tunnel_interface, std::optional<std::string>("qorvane0"));
  for (const auto& p : rec->applied) {
    EXPECT_TRUE(p.block);
    EXPECT_TRUE(p.allow_lan);
  }
}

TEST_F(KillSwitchTest, DisabledPolicyChangesDoNotTouchTheFirewall) {
  EXPECT_TRUE(ks.apply_disconnected().ok());
  EXPECT_TRUE(ks.apply_connecting({kGateway}).ok());
  EXPECT_TRUE(ks.apply_connected(connected_info()).ok());
  EXPECT_TRUE(rec->calls.empty());
  // The endpoint check runs first, enabled or not.
  ConnectionInfo v6 = connected_info();
  v6.endpoint_ip = ip("2001:db8::5");
  auto r = ks.apply_connecting_from_info(v6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IPv6 VPN endpoints are unsupported");
}

TEST_F(KillSwitchTest, AFailedPreconditionLeavesTheFirewallAsItIs) {
  ASSERT_TRUE(ks.configure(true, false, VpnState::Disconnected, std::nullopt).ok());
  rec->calls.clear();
  const KillSwitch::Precondition gone = [] { return common::Status(common::Error("attempt ended")); };
  const common::Status results[] = {
      ks.apply_connecting({kGateway}, gone),
      ks.apply_connecting_from_info(connected_info(), gone),
      ks.apply_connected(connected_info(), gone),
      ks.apply_disconnected(gone),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "attempt ended");
  }
  EXPECT_TRUE(rec->calls.empty());
  const KillSwitch::Precondition holds = [] { return common::Status{}; };
  EXPECT_TRUE(ks.apply_disconnected(holds).ok());
  EXPECT_EQ(rec->calls, std::vector<std::string>{"apply"});
}

TEST_F(KillSwitchTest, EnabledPolicyChangesFollowTheStoredChoice) {
  ASSERT_TRUE(ks.configure(true, true, VpnState::Disconnected, std::nullopt).ok());
  ASSERT_TRUE(ks.apply_connecting_from_info(connected_info()).ok());
  ASSERT_TRUE(ks.apply_connected(connected_info()).ok());
  ASSERT_TRUE(ks.apply_disconnected().ok());
  ASSERT_EQ(rec->applied.size(), 4u);
  for (const auto& p : rec->applied) {
    EXPECT_TRUE(p.allow_lan);
    EXPECT_TRUE(p.block);
    ASSERT_TRUE(p.dns_servers.has_value());
  }
  EXPECT_EQ(rec->applied[1].bypass, (std::vector<BypassEndpoint>{{51820, ip("203.0.113.5"), BypassProtocol::Udp}}));
  EXPECT_EQ(rec->applied[2].tunnel_interface, std::optional<std::string>("qorvane0"));
  // After a disconnect the gateway API endpoints come back, not the last WireGuard endpoint.
  EXPECT_EQ(rec->applied[3].bypass, std::vector<BypassEndpoint>{kGateway});
  EXPECT_FALSE(rec->applied[3].tunnel_interface.has_value());

  rec->fail = true;
  auto r = ks.apply_connected(connected_info());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "apply connected firewall policy");
  EXPECT_EQ(r.error().chain().back(), "apply refused");
}

// The gateway's name resolved to other addresses: the blocked policy in
// force takes them at once; otherwise the next blocked policy does.
TEST_F(KillSwitchTest, ANewStaticBypassIsAppliedOnlyWhileBlockingDisconnected) {
  const BypassEndpoint moved{443, ip("198.51.100.8"), BypassProtocol::Tcp};
  const auto in = [](VpnState state) {
    return [state] { return KillSwitch::VpnView{state, std::nullopt}; };
  };
  struct Case {
    const char* name;
    bool enabled;
    VpnState state;
    bool applied;
  };
  const Case cases[] = {
      {"blocked", true, VpnState::Disconnected, true},
      {"disabled", false, VpnState::Disconnected, false},
      {"connecting", true, VpnState::Connecting, false},
      {"connected", true, VpnState::Connected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Recorder>();
    KillSwitch k{{kGateway}, std::make_unique<RecordingFirewall>(r)};
    ASSERT_TRUE(k.configure(c.enabled, false, in(VpnState::Disconnected)).ok());
    r->applied.clear();
    ASSERT_TRUE(k.replace_static_bypass({moved}, in(c.state)).ok());
    EXPECT_EQ(k.static_bypass(), std::vector<BypassEndpoint>{moved});
    ASSERT_EQ(r->applied.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_EQ(r->applied[0].bypass, std::vector<BypassEndpoint>{moved});
    }
    // The same addresses again change nothing.
    ASSERT_TRUE(k.replace_static_bypass({moved}, in(VpnState::Disconnected)).ok());
    EXPECT_EQ(r->applied.size(), c.applied ? 1u : 0u);
    if (c.enabled) {
      ASSERT_TRUE(k.apply_disconnected().ok());
      EXPECT_EQ(r->applied.back().bypass, std::vector<BypassEndpoint>{moved});
    }
  }
}

TEST(KillSwitchHelpers, VpnDnsServer) {
  struct Case {
    Ipv4Address assigned;
    Ipv4Address dns;
  };
  const std::vector<Case> cases = {
      {{10, 66, 130, 7}, {10, 66, 128, 1}},
      {{10, 0, 5, 9}, {10, 0, 0, 1}},
      {{172, 16, 255, 254}, {172, 16, 192, 1}},
      {{10, 8, 64, 2}, {10, 8, 64, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(vpn_dns_server(c.assigned), c.dns) << c.assigned.to_string();
}

TEST(KillSwitchHelpers, EarlyBootPolicy) {
  const FirewallPolicy p = early_boot_policy(true);
  EXPECT_TRUE(p.bypass.empty());
  EXPECT_FALSE(p.tunnel_interface.has_value());
  EXPECT_EQ(p.dns_servers, std::optional<std::vector<IpAddress>>(std::vector<IpAddress>{}));
  EXPECT_TRUE(p.block);
  EXPECT_TRUE(p.allow_lan);
}

}  // namespace
}  // namespace qorvane::clientd::killswitch
