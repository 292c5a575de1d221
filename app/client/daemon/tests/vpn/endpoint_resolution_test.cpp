/*
 * Checks how gateway URLs and peer host names become IP addresses by giving the resolve functions
 * a table-backed resolver, so each lookup's host and port can be inspected. The gateway cases
 * cover the port chosen for each scheme, IPv4-only results with repeated addresses dropped, and
 * the two-level error chain. The peer cases cover literals that skip the lookup and the preference
 * for IPv4. The last test uses the system resolver.
 */
#include "daemon/vpn/endpoint_resolution.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/provider_fixture.hpp"

namespace qorvane::clientd::vpn {
namespace {

// Dereferences the parse result without a check, so only well-formed address texts may be passed.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
using test::addresses;

// Answers from a table; records every lookup.
struct TableResolver {
  std::map<std::string, std::vector<IpAddress>> table;
  std::vector<std::pair<std::string, std::uint16_t>> lookups;
  // The returned resolver captures this, so the TableResolver must outlive every call made through
  // it. Each call is logged in lookups before the table is consulted, so failed lookups are
  // recorded too.
  Resolver fn() {
    return [this](const std::string& host, std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
      lookups.emplace_back(host, port);
      auto it = table.find(host);
      if (it == table.end()) return common::Error("Name or service not known");
      return it->second;
    };
  }
};

TEST(GatewayEndpoints, PortsProtocolsAndDuplicates) {
  TableResolver r;
  r.table = {{"a.example", {ip("192.0.2.1"), ip("192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2")}},
             {"b.example", {ip("192.0.2.1")}},
             {"10.1.2.3", {ip("10.1.2.3")}}};
  struct Case {
    std::string address;
    std::optional<std::uint16_t> override_port;
    std::uint16_t port;
  };
  // The port comes from the URL when one is given, else from the scheme: http gives 80, and https
  // and grpc give 443. An override port replaces even an explicit one, as 51820 replaces 8443, and
  // a path is ignored.
  const Case cases[] = {
      {"https://a.example:8443", std::nullopt, 8443}, {"http://a.example", std::nullopt, 80},
      {"https://a.example", std::nullopt, 443},       {"grpc://a.example", std::nullopt, 443},
      {"https://a.example:8443/path", 51820, 51820},
  };
  for (const auto& c : cases) {
    auto out = resolve_gateway_endpoints(addresses({c.address}), c.override_port, BypassProtocol::Udp, r.fn());
    ASSERT_TRUE(out.ok()) << c.address << ": " << out.error().chain_text();
    // One entry per distinct IPv4 address of the lookup; IPv6 skipped.
    ASSERT_EQ(out->size(), 2u) << c.address;
    EXPECT_EQ((*out)[0], (BypassEndpoint{c.port, ip("192.0.2.1"), BypassProtocol::Udp})) << c.address;
    EXPECT_EQ((*out)[1].ip, ip("192.0.2.2"));
  }

  // Equal addresses reached through two gateway addresses give two entries.
  auto two = resolve_gateway_bypass(addresses({"https://a.example", "https://b.example", "https://10.1.2.3"}), r.fn());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 4u);
  EXPECT_EQ(two->back(), (BypassEndpoint{443, ip("10.1.2.3"), BypassProtocol::Tcp}));
  EXPECT_TRUE(resolve_gateway_bypass({}, r.fn())->empty());

  // IPv6 literal hosts lose their brackets before the lookup.
  r.table["2001:db8::5"] = {ip("2001:db8::5")};
  auto v6 = resolve_gateway_bypass(addresses({"https://[2001:db8::5]:9"}), r.fn());
  EXPECT_EQ(r.lookups.back(), (std::pair<std::string, std::uint16_t>{"2001:db8::5", 9}));
  // The lookup succeeds but yields only IPv6, so the call fails. The inner message names host and
  // port as host:port, without brackets.
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().chain(), (std::vector<std::string>{"failed to resolve gateway address: https://[2001:db8::5]:9",
                                                          "no IPv4 addresses resolved for 2001:db8::5:9"}));
}

TEST(GatewayEndpoints, Failures) {
  TableResolver r;
  r.table = {{"a.example", {ip("192.0.2.1")}}, {"v6only.example", {ip("2001:db8::1")}}};
  struct Case {
    std::vector<std::string> addresses;
    std::vector<std::string> chain;
  };
  // One unresolvable address fails the whole call even when the others resolve. The outer message
  // names the failing URL and the inner one is the resolver's own text. A name with IPv6 addresses
  // only fails with the default port 443 in its message.
  const Case cases[] = {
      {{"https://a.example", "https://missing.example", "https://a.example"},
       {"failed to resolve gateway address: https://missing.example", "Name or service not known"}},
      {{"https://v6only.example"},
       {"failed to resolve gateway address: https://v6only.example", "no IPv4 addresses resolved for v6only.example:443"}},
  };
  for (const auto& c : cases) {
    auto out = resolve_gateway_endpoints(addresses(c.addresses), std::nullopt, BypassProtocol::Tcp, r.fn());
    ASSERT_FALSE(out.ok()) << c.addresses.front();
    EXPECT_EQ(out.error().chain(), c.chain) << c.addresses.front();
  }
}

TEST(PeerEndpoint, LiteralsNamesAndFailures) {
  TableResolver r;
  r.table = {{"wg.example", {ip("2001:db8::9"), ip("192.0.2.9")}},
             {"v6.example", {ip("2001:db8::6"), ip("2001:db8::7")}},
             {"empty.example", {}}};
  // Literal addresses of either family come back as they are without asking the resolver, so port
  // 0 does no harm and lookups stays empty.
  EXPECT_EQ(resolve_peer_endpoint("192.0.2.4", 0, r.fn()).value(), ip("192.0.2.4"));
  EXPECT_EQ(resolve_peer_endpoint("2001:db8::4", 0, r.fn()).value(), ip("2001:db8::4"));
  EXPECT_TRUE(r.lookups.empty());
  // A dual-stack name listing its IPv6 address first: its IPv4 address.
  EXPECT_EQ(resolve_peer_endpoint("wg.example", 51820, r.fn()).value(), ip("192.0.2.9"));
  // A name with IPv6 addresses only: the first one (which the kill switch then refuses).
  EXPECT_EQ(resolve_peer_endpoint("v6.example", 51820, r.fn()).value(), ip("2001:db8::6"));
  // A resolver error is wrapped under a message naming host:port. An empty successful lookup
  // instead gives a single message with no inner cause.
  EXPECT_EQ(resolve_peer_endpoint("nope.example", 5, r.fn()).error().chain(),
            (std::vector<std::string>{"resolve endpoint address: nope.example:5", "Name or service not known"}));
  EXPECT_EQ(resolve_peer_endpoint("empty.example", 5, r.fn()).error().message(), "no IPs resolved for empty.example:5");
}

TEST(PeerEndpoint, SystemResolverTakesLiteralsAndLocalhost) {
  auto out = resolve_gateway_bypass(addresses({"https://127.0.0.1:8443"}));
  ASSERT_TRUE(out.ok()) << out.error().chain_text();
  EXPECT_EQ(out->front(), (BypassEndpoint{8443, ip("127.0.0.1"), BypassProtocol::Tcp}));
  auto bad = resolve_peer_endpoint("no-such-host.invalid", 1);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace qorvane::clientd::vpn
