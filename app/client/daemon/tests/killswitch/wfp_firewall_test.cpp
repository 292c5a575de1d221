// The engine adapter over the filtering-engine stand-in: what it writes, what
// it leaves behind on every kind of failure, and what outlives the daemon.

#include "adapters/firewall/wfp/wfp_firewall.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/killswitch/kill_switch.hpp"
#include "support/sample_policies.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/ip_helper.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;
using killswitch::FirewallPolicy;
using vpn::IpAddress;

using test::kTunnelLuid;

using test::ip;

// Thin wrappers over the shared sample policies. The tests below assert that they give 28 filters
// for blocked and 52 for connected.
FirewallPolicy blocked() { return test::blocked_policy(); }
FirewallPolicy connected(std::string interface = "qorvane0") { return test::connected_policy(std::move(interface)); }

// Lists the filter names in the order the engine reports them, so two snapshots can be compared by
// which rules exist without comparing every field.
std::vector<std::string> filter_names(const engine::ObjectSet& s) {
  std::vector<std::string> out;
  for (const auto& f : s.filters) out.push_back(engine::to_utf8(f.name));
  return out;
}

class WfpFirewallTest : public ::testing::Test {
 protected:
  // Disarms any fault left armed, then writes the state file that maps alias qorvane0 to
  // kTunnelLuid, which the qorvane0 expectations below rely on. The write works because tmp and
  // the environment members are initialised before the body runs.
  WfpFirewallTest() {
    engine::reset_faults();
    tmp.write("state/wireguard/adapters/qorvane0.json", "{\"luid\": " + std::to_string(kTunnelLuid) + "}");
  }
  // Disarms faults again so that a fault armed here never fires in the next test.
  ~WfpFirewallTest() override { engine::reset_faults(); }

  // An adapter whose trace goes to `trace`.
  std::unique_ptr<WfpFirewall> open() {
    // Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function that
    // yields a value. A failed open still hands the adapter a zero handle.
    engine::EngineHandle h = 0;
    EXPECT_EQ(engine::engine_open(engine::kAuthnWinNt, &h), 0u);
    // The callback appends each message, so a test can clear trace before a call and then read
    // exactly what that call logged.
    return std::make_unique<WfpFirewall>(h, [this](std::string_view m) { trace.emplace_back(m); });
  }

  // Reads the engine's committed objects, which is the view every rules-in-force check below
  // compares against.
  engine::ObjectSet committed() {
    engine::ObjectSet s;
    EXPECT_EQ(engine::read_committed_objects(&s), 0u);
    return s;
  }

  testing::TempDir tmp;
  testing::ScopedEnv state_env{"QORVANE_PLATFORM_DIR", (tmp / "state").string()};
  testing::ScopedEnv run_env{"QORVANE_PLATFORM_RUN_DIR", (tmp / "run").string()};
  std::vector<std::string> trace;
};

TEST_F(WfpFirewallTest, ApplyWritesProviderSublayerAndOneFilterPerSlot) {
  auto fw = open();
  // Before adding, apply deletes every managed slot key, one call per slot up to
  // MAX_MANAGED_FILTERS, whether or not a filter sits there.
  ASSERT_TRUE(fw->apply(blocked()).ok());
  EXPECT_EQ(engine::call_count(engine::Call::FilterDelete), MAX_MANAGED_FILTERS);

  const auto s = committed();
  ASSERT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.providers[0], (engine::Provider{PROVIDER_KEY, u"qorvane provider", u"qorvane WFP provider", 1}));
  ASSERT_EQ(s.sublayers.size(), 1u);
  EXPECT_EQ(s.sublayers[0],
            (engine::SubLayer{SUBLAYER_KEY, u"qorvane sublayer", u"qorvane WFP sublayer", 1, PROVIDER_KEY, 0xFFFF}));

  // Plan entry n lands in slot n, so the filter at filter_slot_key(n) must match plan[n] field by
  // field. Boot-time entries carry flag 2 and the others carry flag 1.
  const auto plan = build_filter_plan(blocked()).value();
  ASSERT_EQ(s.filters.size(), plan.size());
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const engine::Filter* f = s.find_filter(filter_slot_key(static_cast<std::uint16_t>(n)));
    ASSERT_NE(f, nullptr) << n;
    EXPECT_EQ(engine::to_utf8(f->name), plan[n].name);
    EXPECT_EQ(f->description, f->name);
    EXPECT_EQ(f->flags, plan[n].boot_time ? 2u : 1u) << plan[n].name;
    EXPECT_EQ(f->provider_key, PROVIDER_KEY);
    EXPECT_EQ(f->sublayer_key, SUBLAYER_KEY);
    EXPECT_EQ(f->layer, engine_layer(plan[n].layer));
    EXPECT_EQ(f->weight, engine::Value(plan[n].weight));
    EXPECT_EQ(f->action, plan[n].block ? engine::Action::Block : engine::Action::Permit);
    EXPECT_EQ(f->conditions.size(), plan[n].conditions.size());
  }
  // The bypass filter in slot 19, value by value.
  const engine::Filter* bypass = s.find_filter(filter_slot_key(19));
  // The bypass filter matches protocol 6, port 443 and one IPv4 host under an all-ones mask, in
  // that order.
  ASSERT_NE(bypass, nullptr);
  EXPECT_EQ(bypass->conditions,
            (std::vector<engine::Condition>{
                {engine::ConditionField::IpProtocol, engine::MatchType::Equal, std::uint8_t{6}},
                {engine::ConditionField::IpRemotePort, engine::MatchType::Equal, std::uint16_t{443}},
                {engine::ConditionField::IpRemoteAddress, engine::MatchType::Equal,
                 engine::V4AddrMask{0xC6336407, 0xFFFFFFFF}}}));
  // Slot 4 matches only on the flags field, with FlagsAllSet on value 1 and no address condition.
  const engine::Filter* loopback = s.find_filter(filter_slot_key(4));
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->conditions, (std::vector<engine::Condition>{{engine::ConditionField::Flags,
                                                                    engine::MatchType::FlagsAllSet, std::uint32_t{1}}}));
  // The blocked plan fills slots 0 to 27, so slot 28 stays empty.
  EXPECT_EQ(s.find_filter(filter_slot_key(28)), nullptr);
}

TEST_F(WfpFirewallTest, ConditionValues) {
  struct Case {
    FilterCondition in;
    engine::Condition out;
  };
  // fe80::ffff with prefix 10 keeps its first ten bits, which fit within bytes fe and 80, so every
  // later byte, including ffff, is expected to be zero.
  engine::V6AddrMask fe80{};
  fe80.addr[0] = 0xfe;
  fe80.addr[1] = 0x80;
  fe80.prefix_length = 10;
  const std::vector<Case> cases = {
      {cond::LocalPort{68}, {engine::ConditionField::IpLocalPort, engine::MatchType::Equal, std::uint16_t{68}}},
      {cond::IcmpType{135}, {engine::ConditionField::OriginalIcmpType, engine::MatchType::Equal, std::uint16_t{135}}},
      // Host bits past the prefix are cleared.
      {cond::RemoteAddress{IpNetwork{ip("172.16.9.9"), 12}},
       {engine::ConditionField::IpRemoteAddress, engine::MatchType::Equal, engine::V4AddrMask{0xAC100000, 0xFFF00000}}},
      {cond::RemoteAddress{IpNetwork{ip("0.0.0.0"), 0}},
       {engine::ConditionField::IpRemoteAddress, engine::MatchType::Equal, engine::V4AddrMask{0, 0}}},
      {cond::LocalAddress{IpNetwork{ip("fe80::ffff"), 10}},
       {engine::ConditionField::IpLocalAddress, engine::MatchType::Equal, fe80}},
      {cond::LocalInterface{"qorvane0"},
       {engine::ConditionField::IpLocalInterface, engine::MatchType::Equal, std::uint64_t{kTunnelLuid}}},
  };
  for (const auto& c : cases) {
    auto r = to_engine_condition(c.in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.out);
  }
  // An alias with no state file fails to resolve. Its status is printed in plain decimal, unlike
  // the hex-and-decimal engine statuses.
  auto missing = to_engine_condition(cond::LocalInterface{"nope0"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "resolve interface alias 'nope0' failed with status 87");
}

TEST_F(WfpFirewallTest, ApplyReplacesEverythingAnEarlierRunLeft) {
  {
    // The first adapter applies connected and goes out of scope, and its rules stay committed.
    auto first = open();
    ASSERT_TRUE(first->apply(connected()).ok());
  }
  // A stray filter of ours in a high slot, as a larger earlier plan would leave.
  engine::EngineHandle h = 0;
  ASSERT_EQ(engine::engine_open(engine::kAuthnWinNt, &h), 0u);
  // A persistent filter under our provider and sublayer in slot 900, which neither plan reaches.
  // The per-slot deletes up to MAX_MANAGED_FILTERS are what remove it.
  engine::Filter stray;
  stray.key = filter_slot_key(900);
  stray.name = engine::to_utf16("stray");
  stray.flags = engine::FWPM_FILTER_FLAG_PERSISTENT;
  stray.provider_key = PROVIDER_KEY;
  stray.sublayer_key = SUBLAYER_KEY;
  ASSERT_EQ(engine::filter_add(h, stray, nullptr), 0u);
  ASSERT_EQ(engine::engine_close(h), 0u);

  auto fw = open();
  ASSERT_TRUE(fw->apply(blocked()).ok());
  const auto s = committed();
  // The 28 blocked filters remain, with nothing left over from the 52 of the earlier connected
  // apply.
  EXPECT_EQ(s.filters.size(), 28u);
  EXPECT_EQ(s.find_filter(filter_slot_key(900)), nullptr);
  EXPECT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.sublayers.size(), 1u);
}

TEST_F(WfpFirewallTest, EmptyPlanAndClearLeaveNothingManaged) {
  // Someone else's objects are not ours to remove.
  engine::EngineHandle h = 0;
  ASSERT_EQ(engine::engine_open(engine::kAuthnWinNt, &h), 0u);
  // A provider under a foreign key. Apply and clear must leave it in place, because they delete
  // only our keys.
  const engine::Guid other{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(engine::provider_add(h, engine::Provider{other, u"other", u"other", 1}), 0u);
  ASSERT_EQ(engine::engine_close(h), 0u);

  auto fw = open();
  ASSERT_TRUE(fw->apply(connected()).ok());
  // With block false the plan is empty, and the bypass endpoint added next must not produce a
  // filter.
  FirewallPolicy off = blocked();
  off.block = false;
  off.bypass.push_back(BypassEndpoint{1, ip("2001:db8::1"), BypassProtocol::Tcp});  // not looked at
  trace.clear();
  ASSERT_TRUE(fw->apply(off).ok());
  // The off apply traces only the transaction begin and commit, with no add messages in between.
  EXPECT_EQ(trace, (std::vector<std::string>{"begin WFP transaction succeeded status=0x00000000",
                                             "WFP transaction started",
                                             "commit WFP transaction succeeded status=0x00000000",
                                             "WFP transaction committed"}));
  auto s = committed();
  EXPECT_TRUE(s.filters.empty());
  EXPECT_TRUE(s.sublayers.empty());
  ASSERT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.providers[0].key, other);

  ASSERT_TRUE(fw->apply(connected()).ok());
  ASSERT_TRUE(fw->clear().ok());
  // A second clear on already-empty state still succeeds, so deleting absent objects does not
  // count as an error.
  ASSERT_TRUE(fw->clear().ok());  // everything already gone
  s = committed();
  EXPECT_TRUE(s.filters.empty());
  EXPECT_TRUE(s.sublayers.empty());
  EXPECT_EQ(s.providers.size(), 1u);
}

// Every engine step failing: the error names the step and the rules in force
// before the call are the rules in force after it.
TEST_F(WfpFirewallTest, EveryStepFailingLeavesThePreviousRules) {
  constexpr engine::Status kFault = 0x80320010;
  struct Case {
    engine::Call call;
    std::uint32_t skip;
    std::string error;
    bool aborts;  // a transaction was open when the step failed
  };
  // Engine statuses are printed as eight hex digits followed by the same value in decimal.
  const std::string st = " failed with status 0x80320010 (2150760464)";
  // skip counts the calls that pass before the fault fires. FilterAdd with skip 0 hits the first
  // add of the blocked plan, and with skip 27 it hits the 28th, which is the last. Only a failed
  // begin has no transaction to abort.
  const std::vector<Case> cases = {
      {engine::Call::TransactionBegin, 0, "begin WFP transaction" + st, false},
      {engine::Call::FilterDelete, 0, "delete filter" + st, true},
      {engine::Call::FilterDelete, 1023, "delete filter" + st, true},
      {engine::Call::SubLayerDelete, 0, "delete qorvane sublayer" + st, true},
      {engine::Call::ProviderDelete, 0, "delete qorvane provider" + st, true},
      {engine::Call::ProviderAdd, 0, "add provider" + st, true},
      {engine::Call::SubLayerAdd, 0, "add sublayer" + st, true},
      {engine::Call::FilterAdd, 0, "add filter boot-time block-all connect-v4" + st, true},
      {engine::Call::FilterAdd, 27, "add filter block-all recv-accept-v6" + st, true},
      {engine::Call::TransactionCommit, 0, "commit WFP transaction" + st, true},
  };
  auto fw = open();
  ASSERT_TRUE(fw->apply(connected()).ok());
  const auto before = committed();
  // The connected plan's 52 filters are the baseline that every failing case must leave untouched.
  ASSERT_EQ(before.filters.size(), 52u);
  for (const auto& c : cases) {
    // Each case starts from a clean fault table so that only its own step fails.
    engine::reset_faults();
    engine::inject_fault(c.call, kFault, c.skip);
    trace.clear();
    auto r = fw->apply(blocked());
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // aborts is checked against the last trace line, which must be the abort message exactly when
    // a transaction was open.
    EXPECT_EQ(!trace.empty() && trace.back() == "aborting WFP transaction", c.aborts) << c.error;
    const auto after = committed();
    EXPECT_EQ(filter_names(after), filter_names(before)) << c.error;
    EXPECT_EQ(after.providers, before.providers) << c.error;
    EXPECT_EQ(after.sublayers, before.sublayers) << c.error;
  }
  // Clear fails the same way.
  engine::reset_faults();
  // Forty deletes pass before the fault fires, and all 52 filters must still be committed
  // afterwards.
  engine::inject_fault(engine::Call::FilterDelete, kFault, 40);
  auto r = fw->clear();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "delete filter" + st);
  EXPECT_EQ(committed().filters.size(), 52u);
  // And the engine is left usable.
  engine::reset_faults();
  // Once faults are cleared, the same adapter applies normally, so no failed transaction was left
  // open.
  ASSERT_TRUE(fw->apply(blocked()).ok());
  EXPECT_EQ(committed().filters.size(), 28u);
}

TEST_F(WfpFirewallTest, UnknownTunnelAliasAbortsAfterEarlierFilters) {
  auto fw = open();
  ASSERT_TRUE(fw->apply(blocked()).ok());
  trace.clear();
  // The alias is resolved while filters are being added inside the transaction, so its failure
  // aborts the transaction and the 28 blocked filters remain.
  auto r = fw->apply(connected("nope0"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "resolve interface alias 'nope0' failed with status 87");
  EXPECT_EQ(trace.back(), "aborting WFP transaction");
  EXPECT_EQ(committed().filters.size(), 28u);
}

TEST_F(WfpFirewallTest, PersistentRulesOutliveTheDaemonAndTheEngine) {
  {
    auto fw = open();
    ASSERT_TRUE(fw->apply(connected()).ok());
    // The handle is captured before reset so that the closing trace line can be checked against
    // it.
    const auto handle = fw->handle();
    fw.reset();
    EXPECT_EQ(trace.back(), fmt::format("closing WFP engine handle=HANDLE(0x{:x})", handle));
  }
  EXPECT_EQ(committed().filters.size(), 52u);  // closing the handle deletes nothing

  // An engine restart drops the tunnel and boot-time filters only.
  ASSERT_EQ(engine::restart_engine(), 0u);
  auto s = committed();
  // Worked example: 52 filters less 46 leaves 6 dropped by the restart, and every survivor carries
  // only the persistent flag.
  EXPECT_EQ(s.filters.size(), 46u);
  for (const auto& f : s.filters) EXPECT_EQ(f.flags, engine::FWPM_FILTER_FLAG_PERSISTENT) << engine::to_utf8(f.name);
  EXPECT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.sublayers.size(), 1u);

  // The clear-firewall path: a new engine session removes what the earlier run left.
  auto opened = open_wfp_engine();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE((*opened)->clear().ok());
  s = committed();
  EXPECT_TRUE(s.filters.empty());
  // Our provider is gone too, and no foreign one was added in this test, so none remain.
  EXPECT_TRUE(s.providers.empty());
}

TEST_F(WfpFirewallTest, EarlyBootPolicyThroughAFreshEngine) {
  for (bool lan : {false, true}) {
    auto opened = open_wfp_engine();
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE((*opened)->apply(killswitch::early_boot_policy(lan)).ok());
    // Reassigning drops the earlier adapter without deleting anything, so the LAN pass starts on
    // top of the first pass's rules and its apply must replace them.
    opened = open_wfp_engine();  // the earlier adapter is dropped
    const auto s = committed();
    // The two LAN settings differ by 20 filters.
    EXPECT_EQ(s.filters.size(), lan ? 47u : 27u);
    for (const auto& f : s.filters) {
      EXPECT_EQ(engine::to_utf8(f.name).find("allow bypass"), std::string::npos);
    }
  }
}

TEST_F(WfpFirewallTest, OpenFailure) {
  // The failing open is reported through the same status formatting that wfp_error shows below.
  engine::inject_fault(engine::Call::EngineOpen, 0x80320009);
  auto r = open_wfp_engine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open WFP engine failed with status 0x80320009 (2150760457)");
}

// The kill switch over the engine: a refused change keeps both the rules and
// the reported choice of the last change that took effect.
TEST_F(WfpFirewallTest, KillSwitchKeepsTheChoiceWhoseApplyFailed) {
  auto opened = open_wfp_engine();
  ASSERT_TRUE(opened.ok());
  killswitch::KillSwitch ks({BypassEndpoint{443, ip("198.51.100.7"), BypassProtocol::Tcp}}, std::move(opened).value());
  // The first choice commits 28 filters, and that state is what the failing changes below must
  // preserve.
  ASSERT_TRUE(ks.configure(true, false).ok());
  EXPECT_EQ(committed().filters.size(), 28u);

  engine::inject_fault(engine::Call::TransactionCommit, 0x80320010);
  auto r = ks.configure(true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "apply blocked firewall policy");
  // The choice and the rules in force stay those of the last commit.
  EXPECT_EQ(ks.status(), (killswitch::KillSwitchChoice{true, false}));
  EXPECT_EQ(committed().filters.size(), 28u);

  // The fourth delete fails. The error text shows that turning the kill switch off goes through
  // clear.
  engine::inject_fault(engine::Call::FilterDelete, 0x80320010, 3);
  r = ks.configure(false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "clear firewall rules");
  EXPECT_EQ(ks.status(), (killswitch::KillSwitchChoice{true, false}));
  EXPECT_EQ(committed().filters.size(), 28u);

  // No reset_faults runs before this call, yet it succeeds, so each injected fault was spent by
  // the call it failed.
  ASSERT_TRUE(ks.configure(false, true).ok());
  EXPECT_EQ(ks.status(), (killswitch::KillSwitchChoice{false, true}));
  EXPECT_TRUE(committed().filters.empty());
}

TEST(WfpKeys, SlotKeysAndErrorText) {
  // The slot number fills the last four hex digits of a fixed key, so 1023 gives 03FF.
  EXPECT_EQ(filter_slot_key(0).to_string(), "{F3545A0F-2E9E-4F2D-8F65-7DBF1EE50000}");
  EXPECT_EQ(filter_slot_key(1023).to_string(), "{F3545A0F-2E9E-4F2D-8F65-7DBF1EE503FF}");
  EXPECT_EQ(PROVIDER_KEY.to_string(), "{0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2D5}");
  EXPECT_EQ(SUBLAYER_KEY.to_string(), "{10D0FCB4-57F0-46FF-90E2-11BFC4651CB0}");
  EXPECT_EQ(wfp_error(0x80320009, "add provider").message(),
            "add provider failed with status 0x80320009 (2150760457)");
  // Small statuses are still padded to eight hex digits.
  EXPECT_EQ(wfp_error(5, "x").message(), "x failed with status 0x00000005 (5)");
}

}  // namespace
}  // namespace qorvane::clientd::adapters::firewall::wfp

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

// Start-up opens the engine before it looks up the gateway names; rules of an
// earlier run that block DNS must show in the log.
TEST_F(WfpFirewallTest, OpeningUnderBlockingRulesSaysSo) {
  // No managed filters are in force before any apply.
  EXPECT_EQ(managed_rules_in_force().filters, 0u);
  {
    auto fw = open();
    ASSERT_TRUE(fw->apply(blocked()).ok());
  }
  // The count is read after the adapter has closed. The blocked plan's filters are reported as
  // blocking DNS.
  const RulesInForce rules = managed_rules_in_force();
  EXPECT_EQ(rules.filters, 28u);
  EXPECT_TRUE(rules.dns_blocked);

  testing::ScopedEnv log_env{"QORVANE_LOG", "info"};
  // Logging is set up at info level so that the open's notice reaches the captured stderr.
  log::init_logging("clientd");
  ::testing::internal::CaptureStderr();
  auto opened = open_wfp_engine();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok());
  EXPECT_NE(err.find("Kill-switch rules of an earlier run are in force (28 filters): DNS lookups are blocked until "
                     "the kill switch applies its policy"),
            std::string::npos)
      << err;


  // Recorded but not enforced (a reboot took the nftables table, the engine's file stayed): said so.
  ::testing::internal::CaptureStderr();
  // The probe returns false, so the 28 recorded filters are reported as not in force, and the
  // in-force line must not appear.
  auto reopened = open_wfp_engine(Enforcement::Nftables, true, [] { return false; });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.ok());
  EXPECT_NE(said.find("Kill-switch rules of an earlier run are recorded (28 filters) but not in force: no table of "
                      "them was found"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("are in force"), std::string::npos) << said;
  // Drops the second adapter before the first one clears.
  reopened->reset();

  // Clearing through the first adapter removes the 28 filters, so the managed count falls back to
  // zero.
  ASSERT_TRUE((*opened)->clear().ok());
  EXPECT_EQ(managed_rules_in_force().filters, 0u);
}

}  // namespace
}  // namespace qorvane::clientd::adapters::firewall::wfp
