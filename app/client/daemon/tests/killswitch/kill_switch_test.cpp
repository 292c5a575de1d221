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

// Builds address fixtures from literals. Every call in this file passes text that parses, so the
// optional is dereferenced without a check.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// Records every call; fails the next call when `fail` is set.
struct Recorder {
  // Every call is logged here before the fail check, so refused calls appear too.
  std::vector<std::string> calls;  // "apply" or "clear"
  // Only policies the double accepted; a refused apply adds nothing here.
  std::vector<FirewallPolicy> applied;
  // Stays set until the test clears it, so every call fails while it is true.
  bool fail = false;
};

// Firewall double that the kill switch owns through a unique_ptr, while the test reads the same
// Recorder through its shared_ptr.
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

// The static bypass that every KillSwitch here starts with: the gateway API over TCP 443.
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

// rec is declared before ks, so it is initialised first; ks's initializer reads it.
class KillSwitchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  KillSwitch ks{{kGateway}, std::make_unique<RecordingFirewall>(rec)};
};

// The phases a connection goes through, each reached as the connect flow, a
// disconnect or a lost tunnel reaches it (with the kill switch off, so that
// nothing is committed on the way).
enum class At { Idle, ConnectingToGateway, ConnectingToEndpoint, Connected, TunnelGoing, RolledBack };

// Labels for SCOPED_TRACE. The trailing "?" is reached only by a value outside the enumerators.
const char* name_of(At at) {
  switch (at) {
    case At::Idle: return "idle";
    case At::ConnectingToGateway: return "connecting, the gateway let through";
    case At::ConnectingToEndpoint: return "connecting, narrowed to the endpoint";
    case At::Connected: return "connected";
    case At::TunnelGoing: return "connected, the tunnel going (a disconnect, a lost tunnel)";
    case At::RolledBack: return "a connect rolled back";
  }
  return "?";
}

// The ASSERTs here return only from reach, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well. Connected and TunnelGoing skip apply_connecting and start from the connection
// record.
void reach(KillSwitch& k, At at) {
  switch (at) {
    case At::Idle: return;
    case At::ConnectingToGateway: ASSERT_TRUE(k.apply_connecting({kGateway}).ok()); return;
    case At::ConnectingToEndpoint:
      ASSERT_TRUE(k.apply_connecting({kGateway}).ok());
      ASSERT_TRUE(k.apply_connecting_from_info(connected_info()).ok());
      return;
    case At::Connected:
      ASSERT_TRUE(k.apply_connecting_from_info(connected_info()).ok());
      ASSERT_TRUE(k.apply_connected(connected_info()).ok());
      return;
    case At::TunnelGoing:
      ASSERT_TRUE(k.apply_connecting_from_info(connected_info()).ok());
      ASSERT_TRUE(k.apply_connected(connected_info()).ok());
      k.tunnel_going();
      return;
    case At::RolledBack:
      ASSERT_TRUE(k.apply_connecting({kGateway}).ok());
      ASSERT_TRUE(k.apply_disconnected().ok());
      return;
  }
}

const BypassEndpoint kEndpoint{51820, ip("203.0.113.5"), BypassProtocol::Udp};

// The policy of a phase for a choice that blocks.
FirewallPolicy policy_at(At at, bool allow_lan) {
  // The three phases without a connection in progress all expect the blocked policy that lets the
  // gateway through.
  switch (at) {
    case At::ConnectingToGateway: return connecting_policy({kGateway}, allow_lan);
    case At::ConnectingToEndpoint: return connecting_policy({kEndpoint}, allow_lan);
    // connected_info has both an interface and an assigned address, which the failure cases show
    // the connected policy needs.
    case At::Connected: return *connected_policy(connected_info(), allow_lan);
    case At::Idle:
    case At::TunnelGoing:
    case At::RolledBack: break;
  }
  return blocked_policy({kGateway}, allow_lan);
}

// Every change of the choice, in every phase of a connection: the change
// commits the policy of that phase (no table when off) and is in force at
// once; the phase's next step takes it.
TEST_F(KillSwitchTest, AChangeOfTheChoiceCommitsThePolicyOfThePhaseTheConnectionIsIn) {
  struct Change {
    const char* what;
    KillSwitchChoice from, to;
  };
  // Each change starts from `from`, committed first, and the test records only the switch to `to`.
  const Change changes[] = {
      {"turned on", {false, false}, {true, false}},
      {"turned on with LAN access", {false, false}, {true, true}},
      {"LAN access allowed", {true, false}, {true, true}},
      {"LAN access refused", {true, true}, {true, false}},
      {"turned off", {true, true}, {false, false}},
  };
  // Six phases times five changes gives 30 runs, each on its own recorder and kill switch so no
  // state carries over.
  for (const At at :
       {At::Idle, At::ConnectingToGateway, At::ConnectingToEndpoint, At::Connected, At::TunnelGoing, At::RolledBack}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(name_of(at)) + ", " + c.what);
      auto r = std::make_shared<Recorder>();
      KillSwitch k({kGateway}, std::make_unique<RecordingFirewall>(r));
      // The phase is reached while the switch is off, so only configure(from) may commit. The
      // recorder is then emptied so that only the change under test is seen.
      ASSERT_NO_FATAL_FAILURE(reach(k, at));
      ASSERT_TRUE(k.configure(c.from.enabled, c.from.allow_lan).ok());
      r->calls.clear();
      r->applied.clear();

      auto result = k.configure(c.to.enabled, c.to.allow_lan);
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, c.to);
      EXPECT_EQ(k.status(), c.to);
      // Turning off issues exactly one clear and no apply.
      if (!c.to.enabled) {
        EXPECT_EQ(r->calls, std::vector<std::string>{"clear"});
        continue;
      }
      ASSERT_EQ(r->applied.size(), 1u);
      EXPECT_EQ(r->applied[0], policy_at(at, c.to.allow_lan));

      // The connection's next step commits its policy for the choice in force.
      r->applied.clear();
      // Next step per phase: a fresh connect after idle or a rollback, narrowing after the gateway
      // phase, connected after narrowing, and a disconnect from either connected phase, which
      // blocks again.
      At next = At::Idle;
      switch (at) {
        case At::Idle:
        case At::RolledBack: ASSERT_TRUE(k.apply_connecting({kGateway}).ok()); next = At::ConnectingToGateway; break;
        case At::ConnectingToGateway:
          ASSERT_TRUE(k.apply_connecting_from_info(connected_info()).ok());
          next = At::ConnectingToEndpoint;
          break;
        case At::ConnectingToEndpoint: ASSERT_TRUE(k.apply_connected(connected_info()).ok()); next = At::Connected; break;
        case At::Connected:
        case At::TunnelGoing: ASSERT_TRUE(k.apply_disconnected().ok()); next = At::Idle; break;
      }
      ASSERT_EQ(r->applied.size(), 1u);
      EXPECT_EQ(r->applied[0], policy_at(next, c.to.allow_lan));
    }
  }
}

// A change whose commit fails changes nothing: the choice stays as it was,
// the table is left as it was, and the connection's next steps commit the
// choice of before.
TEST_F(KillSwitchTest, AChangeWhoseCommitFailsChangesNothing) {
  struct Case {
    const char* what;
    At at;
    KillSwitchChoice from, to;
    bool adapter_fails;
    ConnectionInfo connection;  // the connected phase's record
    std::string message;
  };
  // These two records fail inside the kill switch, before any firewall call, so their cases leave
  // the adapter working.
  ConnectionInfo no_interface = connected_info();
  no_interface.interface.clear();
  ConnectionInfo no_address = connected_info();
  no_address.assigned_ip = Ipv4Address();
  const Case cases[] = {
      {"clear refused", At::Idle, {true, false}, {false, false}, true, connected_info(), "clear firewall rules"},
      {"blocked refused", At::Idle, {false, false}, {true, true}, true, connected_info(), "apply blocked firewall policy"},
      {"connecting refused", At::ConnectingToGateway, {true, false}, {true, true}, true, connected_info(),
       "apply connecting firewall policy"},
      {"connected refused", At::Connected, {false, false}, {true, false}, true, connected_info(),
       "apply connected firewall policy"},
      {"connected without an interface", At::Connected, {false, false}, {true, true}, false, no_interface,
       "VPN interface name not available"},
      {"connected without an address", At::Connected, {false, false}, {true, false}, false, no_address,
       "VPN assigned IP not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = std::make_shared<Recorder>();
    KillSwitch k({kGateway}, std::make_unique<RecordingFirewall>(r));
    ASSERT_TRUE(k.configure(c.from.enabled, c.from.allow_lan).ok());
    // The connected phase is reached with the case's own record rather than through reach, so a
    // record without an interface or address is the one in force. The switch is off here, so
    // storing it commits nothing.
    if (c.at == At::Connected) {
      ASSERT_TRUE(k.apply_connected(c.connection).ok());
    } else {
      ASSERT_NO_FATAL_FAILURE(reach(k, c.at));
    }
    r->calls.clear();
    r->applied.clear();
    // Failure is armed only after setup, so the commits made while reaching the phase succeed.
    r->fail = c.adapter_fails;
    auto result = k.configure(c.to.enabled, c.to.allow_lan);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    if (c.adapter_fails) {
      // The adapter's text is the cause, not part of the outermost message.
      EXPECT_EQ(result.error().chain().size(), 2u);
    }
    // Holds for both kinds of case: a refused apply is not recorded, and a record check fails
    // before apply is called.
    EXPECT_TRUE(r->applied.empty());
    EXPECT_EQ(k.status(), c.from);
    // The next step commits the choice of before.
    r->fail = false;
    r->calls.clear();
    // If the earlier choice was on, the disconnect commits its blocked policy with the gateway
    // bypass; if it was off, it makes no firewall call at all.
    ASSERT_TRUE(k.apply_disconnected().ok());
    if (c.from.enabled) {
      ASSERT_EQ(r->applied.size(), 1u);
      EXPECT_EQ(r->applied[0], blocked_policy({kGateway}, c.from.allow_lan));
    } else {
      EXPECT_TRUE(r->calls.empty());
    }
  }
}

// At start-up a saved choice whose first commit failed stands: the next
// change of the phase commits it.
TEST_F(KillSwitchTest, AKeptChoiceGovernsTheNextPolicyChanges) {
  rec->fail = true;
  // The commit is refused, yet keep_choice makes status report {true, true}. The next phase change
  // then commits that choice with LAN access and the narrowed endpoint.
  ASSERT_FALSE(ks.configure(true, true).ok());
  ks.keep_choice({true, true});
  EXPECT_EQ(ks.status(), (KillSwitchChoice{true, true}));
  rec->fail = false;
  ASSERT_TRUE(ks.apply_connecting_from_info(connected_info()).ok());
  ASSERT_EQ(rec->applied.size(), 1u);
  EXPECT_EQ(rec->applied[0], connecting_policy({kEndpoint}, true));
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
  ASSERT_TRUE(ks.configure(true, false).ok());
  rec->calls.clear();
  // A precondition is a callable that returns a Status; a failing one aborts the step with its own
  // error.
  const KillSwitch::Precondition gone = [] { return common::Status(common::Error("attempt ended")); };
  // All four steps fail before any firewall call, and the phase stays Idle, so a failed
  // precondition does not advance the phase.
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
  EXPECT_EQ(ks.phase(), KillSwitch::Phase::Idle);
  // Off, a change of an attempt that ended is no error, and moves nothing either.
  ASSERT_TRUE(ks.configure(false, false).ok());
  // With the switch off, a failing precondition still reports success, and the phase does not
  // move.
  EXPECT_TRUE(ks.apply_connecting({kGateway}, gone).ok());
  EXPECT_EQ(ks.phase(), KillSwitch::Phase::Idle);
  ASSERT_TRUE(ks.configure(true, false).ok());
  rec->calls.clear();
  // A holding precondition lets the step through: exactly one apply.
  const KillSwitch::Precondition holds = [] { return common::Status{}; };
  EXPECT_TRUE(ks.apply_disconnected(holds).ok());
  EXPECT_EQ(rec->calls, std::vector<std::string>{"apply"});
}

TEST_F(KillSwitchTest, EnabledPolicyChangesFollowTheStoredChoice) {
  ASSERT_TRUE(ks.configure(true, true).ok());
  ASSERT_TRUE(ks.apply_connecting_from_info(connected_info()).ok());
  ASSERT_TRUE(ks.apply_connected(connected_info()).ok());
  ASSERT_TRUE(ks.apply_disconnected().ok());
  // Four commits: configure's blocked policy, the connecting policy narrowed to the endpoint, the
  // connected policy, and the blocked policy after the disconnect.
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
  // The outer message names the step, and the adapter's text is kept as the innermost cause.
  EXPECT_EQ(r.error().chain().back(), "apply refused");
}

// The gateway's name resolved to other addresses: the blocked policy in
// force takes them at once; otherwise the next blocked policy does.
TEST_F(KillSwitchTest, ANewStaticBypassIsAppliedOnlyWhileBlockingDisconnected) {
  // Differs from kGateway only in the last octet.
  const BypassEndpoint moved{443, ip("198.51.100.8"), BypassProtocol::Tcp};
  struct Case {
    bool enabled;
    At at;
    bool applied;
  };
  // The new bypass is committed at once only when the switch is on and nothing is connecting or
  // connected (idle or rolled back).
  const Case cases[] = {
      {true, At::Idle, true},
      {false, At::Idle, false},
      {true, At::RolledBack, true},
      {true, At::ConnectingToGateway, false},
      {true, At::Connected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.at)) + (c.enabled ? ", on" : ", off"));
    auto r = std::make_shared<Recorder>();
    KillSwitch k{{kGateway}, std::make_unique<RecordingFirewall>(r)};
    ASSERT_NO_FATAL_FAILURE(reach(k, c.at));
    ASSERT_TRUE(k.configure(c.enabled, false).ok());
    r->applied.clear();
    ASSERT_TRUE(k.replace_static_bypass({moved}).ok());
    // The stored bypass changes in every case, committed or not.
    EXPECT_EQ(k.static_bypass(), std::vector<BypassEndpoint>{moved});
    ASSERT_EQ(r->applied.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_EQ(r->applied[0].bypass, std::vector<BypassEndpoint>{moved});
    }
    // The same addresses again change nothing.
    ASSERT_TRUE(k.replace_static_bypass({moved}).ok());
    EXPECT_EQ(r->applied.size(), c.applied ? 1u : 0u);
    // With the switch on, the next blocked policy carries the moved address even where the change
    // was not committed at once.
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
  // The DNS list is present but empty, which differs from nullopt.
  EXPECT_EQ(p.dns_servers, std::optional<std::vector<IpAddress>>(std::vector<IpAddress>{}));
  EXPECT_TRUE(p.block);
  EXPECT_TRUE(p.allow_lan);
}

}  // namespace
}  // namespace qorvane::clientd::killswitch
