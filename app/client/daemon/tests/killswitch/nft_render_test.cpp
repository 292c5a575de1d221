// The nftables table rendered from the engine's committed objects, for each
// kill-switch policy, against golden tables (QV_UPDATE_GOLDEN=1 rewrites them).

#include "qorvane/platform/nft_ruleset.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "adapters/firewall/wfp/wfp_firewall.hpp"
#include "support/sample_policies.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

namespace nft = ::qorvane::platform::nft;
using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;
using killswitch::FirewallPolicy;
using test::ip;

using test::kTunnelLuid;

FirewallPolicy early_boot() { return FirewallPolicy{{}, std::nullopt, std::vector<vpn::IpAddress>{}, true, false}; }
FirewallPolicy connecting() {
  return FirewallPolicy{{BypassEndpoint{443, ip("198.51.100.7"), BypassProtocol::Tcp},
                         BypassEndpoint{51820, ip("198.51.100.7"), BypassProtocol::Udp}},
                        std::nullopt,
                        std::vector<vpn::IpAddress>{},
                        true,
                        false};
}
FirewallPolicy connected_no_lan() {
  FirewallPolicy p = test::connected_policy();
  p.allow_lan = false;
  return p;
}

std::optional<std::string> tunnel_name(std::uint64_t luid) {
  if (luid == kTunnelLuid) return std::string("qorvane0");
  return std::nullopt;
}

class NftRenderTest : public ::testing::Test {
 protected:
  NftRenderTest() { tmp.write("state/wireguard/adapters/qorvane0.json", "{\"luid\": " + std::to_string(kTunnelLuid) + "}"); }

  // The batch rendered from what the engine holds after `policy` was applied.
  std::string render_after(const FirewallPolicy& policy, const nft::InterfaceNameOf& names = tunnel_name) {
    engine::EngineHandle h = 0;
    EXPECT_EQ(engine::engine_open(engine::kAuthnWinNt, &h), 0u);
    WfpFirewall fw(h, [](std::string_view) {});
    EXPECT_TRUE(fw.apply(policy).ok());
    engine::ObjectSet objects;
    EXPECT_EQ(engine::read_committed_objects(&objects), 0u);
    return nft::render_batch(objects, names);
  }

  testing::TempDir tmp;
  testing::ScopedEnv state_env{"QORVANE_PLATFORM_DIR", (tmp / "state").string()};
  testing::ScopedEnv run_env{"QORVANE_PLATFORM_RUN_DIR", (tmp / "run").string()};
};

std::filesystem::path golden_dir() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(src != nullptr ? src : ".") / "app/client/daemon/tests/killswitch/golden";
}

TEST_F(NftRenderTest, EveryPolicyRendersItsGoldenTable) {
  const std::pair<const char*, FirewallPolicy> cases[] = {
      {"early_boot", early_boot()},       {"blocked", test::blocked_policy()},
      {"connecting", connecting()},       {"connected", connected_no_lan()},
      {"connected_lan", test::connected_policy()},
  };
  const bool update = std::getenv("QV_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, policy] : cases) {
    const std::string rendered = render_after(policy);
    const auto path = golden_dir() / (std::string(name) + ".nft");
    if (update) testing::write_file(path, rendered);
    EXPECT_EQ(rendered, testing::read_file(path)) << name;
  }
}

TEST_F(NftRenderTest, BootTimeFiltersStayOutAndBlocksComeLast) {
  const std::string t = render_after(early_boot());
  EXPECT_EQ(t.find("boot-time"), std::string::npos);
  // Within the output chain the final blocks follow every permit.
  const auto out_end = t.find("chain in0");
  EXPECT_LT(t.rfind(" accept comment", out_end), t.find("block-all connect-v4"));
  EXPECT_NE(t.find("meta l4proto tcp reject with tcp reset comment \"block-all connect-v4\""), std::string::npos);
  EXPECT_NE(t.find("reject with icmpx admin-prohibited comment \"block-all connect-v6\""), std::string::npos);
  EXPECT_NE(t.find("meta nfproto ipv4 drop comment \"block-all recv-accept-v4\""), std::string::npos);
}

TEST_F(NftRenderTest, ATunnelThatIsGoneLeavesItsPermitOutByName) {
  const std::string t = render_after(test::connected_policy(), [](std::uint64_t) { return std::nullopt; });
  EXPECT_EQ(t.find("oifname \"qorvane0\""), std::string::npos);
  EXPECT_NE(t.find("# left out (interface not present): allow tunnel connect-v4"), std::string::npos);
  EXPECT_NE(t.find("# left out (interface not present): allow dns connect-v4 10.66.128.1 Udp"), std::string::npos);
}

TEST_F(NftRenderTest, NoFiltersRemovesTheTable) {
  const std::string t = render_after(FirewallPolicy{});
  EXPECT_EQ(t, nft::remove_batch());
  EXPECT_EQ(t, "table inet qorvane\ndelete table inet qorvane\n");
}

// A port without a protocol: the packet's rule reads the transport header of
// TCP and UDP; a flow's rule takes one conntrack protocol at a time (with a
// set of protocols nftables would not know the port's byte order).
TEST(NftRenderFlowTest, APortWithoutAProtocolIsMatchedForTcpAndUdp) {
  engine::ObjectSet objects;
  objects.sublayers.emplace_back();
  engine::Filter f;
  f.name = u"block port 853";
  f.layer = engine::Layer::AleAuthConnectV4;
  f.action = engine::Action::Block;
  f.conditions.push_back({engine::ConditionField::IpRemotePort, engine::MatchType::Equal, std::uint16_t{853}});
  objects.filters.push_back(f);
  const std::string t = nft::render_batch(objects, {});
  EXPECT_NE(t.find("meta nfproto ipv4 meta l4proto { tcp, udp } th dport 853 meta l4proto tcp reject with tcp reset"),
            std::string::npos) << t;
  EXPECT_NE(t.find("meta nfproto ipv4 ct original protocol 6 ct reply proto-src 853 drop"), std::string::npos) << t;
  EXPECT_NE(t.find("meta nfproto ipv4 ct original protocol 17 ct reply proto-src 853 drop"), std::string::npos) << t;
}

}  // namespace
}  // namespace qorvane::clientd::adapters::firewall::wfp
