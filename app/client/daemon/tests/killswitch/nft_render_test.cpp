// The nftables table rendered from the engine's committed objects, for each
// kill-switch policy, against golden tables (QV_UPDATE_GOLDEN=1 rewrites them).

#include "qorvane/platform/nft_ruleset.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/firewall/nft/nft_enforcement.hpp"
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

// What the Linux backend's tables admit of the daemon's own traffic.
nft::OwnTraffic own_traffic() {
  return nft::OwnTraffic{platform::kDefaultSocketMark, 0, {"192.0.2.53", "2001:db8::53"}, {443},
                         firewall::nft::admits_own_traffic_only};
}

std::optional<std::string> tunnel_name(std::uint64_t luid) {
  if (luid == kTunnelLuid) return std::string("qorvane0");
  return std::nullopt;
}

class NftRenderTest : public ::testing::Test {
 protected:
  NftRenderTest() { tmp.write("state/wireguard/adapters/qorvane0.json", "{\"luid\": " + std::to_string(kTunnelLuid) + "}"); }

  // The batch rendered from what the engine holds after `policy` was applied.
  std::string render_after(const FirewallPolicy& policy, const nft::InterfaceNameOf& names = tunnel_name,
                           const std::optional<nft::OwnTraffic>& own = own_traffic()) {
    engine::EngineHandle h = 0;
    EXPECT_EQ(engine::engine_open(engine::kAuthnWinNt, &h), 0u);
    WfpFirewall fw(h, [](std::string_view) {});
    EXPECT_TRUE(fw.apply(policy).ok());
    engine::ObjectSet objects;
    EXPECT_EQ(engine::read_committed_objects(&objects), 0u);
    return nft::render_batch(objects, names, own);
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

// The lines of `chain` in the batch `t`, its header and braces left out.
std::vector<std::string> chain_lines(const std::string& t, const std::string& chain) {
  std::vector<std::string> out;
  auto at = t.find("  chain " + chain + " {\n");
  if (at == std::string::npos) return out;
  at = t.find('\n', at) + 1;
  for (auto end = t.find('\n', at); end != std::string::npos && t.compare(at, 3, "  }") != 0; end = t.find('\n', at)) {
    out.push_back(t.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(NftRenderTest, EveryBaseChainAdmitsTheDaemonsOwnTrafficBeforeAnythingElse) {
  for (const FirewallPolicy& policy : {early_boot(), test::blocked_policy(), connecting(), test::connected_policy()}) {
    const std::string t = render_after(policy);
    for (const char* chain : {"out0", "in0"}) {
      const auto lines = chain_lines(t, chain);
      ASSERT_GE(lines.size(), 2u) << t;
      EXPECT_EQ(lines[1], std::string("    jump own_") + (chain[0] == 'o' ? "out" : "in")) << t;
    }
  }
  // The stand-ins' own rendering (no own traffic named) has none of it.
  const std::string plain = render_after(test::blocked_policy(), tunnel_name, std::nullopt);
  EXPECT_EQ(plain.find("own_"), std::string::npos);
  EXPECT_EQ(plain.find("mark"), std::string::npos);
}

// Only marked DNS to the resolvers and marked TCP to the gateway's ports
// pass, and their answers: no other protocol (ICMP), port or address.
TEST_F(NftRenderTest, TheDaemonsOwnTrafficIsOnlyItsMarkedDnsAndGatewayConnections) {
  const std::string t = render_after(test::blocked_policy(), tunnel_name,
                                     nft::OwnTraffic{platform::SocketMark{0x51000000u, 0xff000000u}, 1234,
                                                     {"192.0.2.53", "fe80::1%eth0", "no address", "192.0.2.53", "::ffff:1.2.3.4"},
                                                     {8443, 443, 8443}, {}});
  EXPECT_NE(t.find("  set own_resolvers4 {\n    type ipv4_addr\n    elements = { 192.0.2.53 }\n  }\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  set own_resolvers6 {\n    type ipv6_addr\n    elements = { fe80::1, ::ffff:1.2.3.4 }\n  }\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("  set own_gateway_ports {\n    type inet_service\n    elements = { 443, 8443 }\n  }\n"),
            std::string::npos) << t;
  const std::vector<std::string> out{
      "    meta mark & 0xff000000 == 0x51000000 meta skuid 1234 meta l4proto { tcp, udp } th dport 53 ip daddr @own_resolvers4 "
      "ct mark set ct mark & 0x00ffffff | 0x51000000 accept comment \"the daemon's own DNS queries\"",
      "    meta mark & 0xff000000 == 0x51000000 meta skuid 1234 meta l4proto { tcp, udp } th dport 53 ip6 daddr @own_resolvers6 "
      "ct mark set ct mark & 0x00ffffff | 0x51000000 accept comment \"the daemon's own DNS queries\"",
      "    meta mark & 0xff000000 == 0x51000000 meta skuid 1234 meta l4proto tcp th dport @own_gateway_ports "
      "ct mark set ct mark & 0x00ffffff | 0x51000000 accept comment \"the daemon's own gateway connections\"",
  };
  EXPECT_EQ(chain_lines(t, "own_out"), out);
  const auto in = chain_lines(t, "own_in");
  ASSERT_EQ(in.size(), 6u) << t;
  EXPECT_EQ(in[0], "    socket mark & 0xff000000 == 0x51000000 meta l4proto { tcp, udp } th sport 53 ip saddr @own_resolvers4 "
                   "accept comment \"answers to the daemon's own DNS queries\"");
  EXPECT_EQ(in[2], "    socket mark & 0xff000000 == 0x51000000 meta l4proto tcp th sport @own_gateway_ports "
                   "accept comment \"the gateway's answers to the daemon\"");
  // By the flow's mark only over TCP and never a SYN: a datagram's flow
  // outlives its socket, whose port another process may hold by then.
  EXPECT_EQ(in[3], "    ct mark & 0xff000000 == 0x51000000 meta l4proto tcp th sport 53 tcp flags & syn == 0 "
                   "ip saddr @own_resolvers4 accept comment \"answers to the daemon's own DNS queries\"");
  EXPECT_EQ(in[5], "    ct mark & 0xff000000 == 0x51000000 meta l4proto tcp th sport @own_gateway_ports "
                   "tcp flags & syn == 0 accept comment \"the gateway's answers to the daemon\"");
  // A mark of all 32 bits replaces the flow's mark; no resolvers: empty sets.
  const std::string whole = render_after(test::blocked_policy(), tunnel_name,
                                         nft::OwnTraffic{platform::SocketMark{0x1234u, 0xffffffffu}, std::nullopt, {}, {443}, {}});
  EXPECT_NE(whole.find("meta mark & 0xffffffff == 0x00001234 meta l4proto tcp th dport @own_gateway_ports ct mark set 0x00001234 accept"),
            std::string::npos) << whole;
  EXPECT_NE(whole.find("  set own_resolvers4 {\n    type ipv4_addr\n  }\n"), std::string::npos) << whole;
}

// The exceptions by address (the gateway's API address, a named server, the
// WireGuard endpoint) admit the daemon's own marked sockets only, in every
// policy that has them: out by the packet's mark and its socket's user, the
// answers by the mark of the socket they are for (over TCP also a segment
// without SYN of a flow with the mark); nothing else of them is rendered.
TEST_F(NftRenderTest, ExceptionsByAddressAdmitOnlyTheDaemonsMarkedSockets) {
  for (const FirewallPolicy& policy : {test::blocked_policy(), connecting(), connected_no_lan()}) {
    const std::string t = render_after(policy);
    std::size_t exceptions = 0;
    for (const char* chain : {"out0", "in0", "out0_flows", "in0_flows"}) {
      // Before a flow's direction is asked: a flow begun before any table may
      // be tracked from its answer, and its packets then travel as "replies".
      bool before_flows = true;
      for (const std::string& line : chain_lines(t, chain)) {
        if (line.find("ct direction reply") != std::string::npos) before_flows = false;
        if (line.find("allow bypass") == std::string::npos) continue;
        ++exceptions;
        EXPECT_TRUE(before_flows) << chain << ": " << line;
        if (std::string(chain) == "out0") {
          EXPECT_NE(line.find(" meta mark & 0xff000000 == 0x51000000 meta skuid 0 ct mark set ct mark & 0x00ffffff | "
                              "0x51000000 accept comment"),
                    std::string::npos)
              << line;
        } else {
          EXPECT_EQ(std::string(chain), "in0") << line;
          // Inbound from the exception's address and port, to the daemon's marked socket.
          EXPECT_NE(line.find(" th sport "), std::string::npos) << line;
          EXPECT_NE(line.find(" ip saddr "), std::string::npos) << line;
          const bool by_socket = line.find(" socket mark & 0xff000000 == 0x51000000 accept comment") != std::string::npos;
          const bool by_tcp_flow = line.find("meta l4proto 6 ") != std::string::npos &&
                                   line.find(" ct mark & 0xff000000 == 0x51000000 tcp flags & syn == 0 accept comment") !=
                                       std::string::npos;
          EXPECT_TRUE(by_socket || by_tcp_flow) << line;
        }
      }
    }
    EXPECT_GT(exceptions, 0u) << t;
  }
  // The UDP exception to the endpoint: its answers by the socket's mark only.
  std::size_t udp = 0;
  for (const std::string& line : chain_lines(render_after(connecting()), "in0")) {
    if (line.find("allow bypass 198.51.100.7:51820 Udp") == std::string::npos) continue;
    ++udp;
    EXPECT_EQ(line.find("ct mark"), std::string::npos) << line;
  }
  EXPECT_EQ(udp, 1u);
  // Without the daemon's own traffic (the stand-ins), exceptions stay as the plan has them.
  const std::string plain = render_after(connecting(), tunnel_name, std::nullopt);
  EXPECT_NE(plain.find("meta nfproto ipv4 meta l4proto 6 th dport 443 ip daddr 198.51.100.7/32 accept comment"),
            std::string::npos) << plain;
}

TEST(NftOwnSetsTest, AnUpdateChangesTheOwnSetsAndNothingElse) {
  EXPECT_EQ(nft::own_resolvers_batch({"2001:db8::1", "192.0.2.1", "bad", "192.0.2.2"}),
            "flush set inet qorvane own_resolvers4\nflush set inet qorvane own_resolvers6\n"
            "add element inet qorvane own_resolvers4 { 192.0.2.1, 192.0.2.2 }\n"
            "add element inet qorvane own_resolvers6 { 2001:db8::1 }\n");
  EXPECT_EQ(nft::own_resolvers_batch({}), "flush set inet qorvane own_resolvers4\nflush set inet qorvane own_resolvers6\n");
  EXPECT_EQ(nft::own_gateway_port_batch(8443), "add element inet qorvane own_gateway_ports { 8443 }\n");
  EXPECT_EQ(nft::own_gateway_port_removal_batch(8443), "delete element inet qorvane own_gateway_ports { 8443 }\n");
  EXPECT_EQ(nft::own_resolver_elements({"2001:DB8::1", "192.0.2.1", "192.0.2.1"}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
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
