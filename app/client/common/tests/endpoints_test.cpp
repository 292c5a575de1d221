#include "qorvane/client_common/endpoints.hpp"

#include <gtest/gtest.h>

namespace qorvane::client_common {
namespace {

struct NormalizeCase {
  std::string input;
  std::optional<std::string> expected;
};
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, Normalizes) { EXPECT_EQ(normalize_endpoint(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Endpoints, NormalizeTest,
    ::testing::Values(
        NormalizeCase{"", std::nullopt}, NormalizeCase{" \t\r\n", std::nullopt},
        NormalizeCase{"\xC2\xA0\xE3\x80\x80", std::nullopt},                 // no-break space, ideographic space
        NormalizeCase{"\tgw.example.com\xC2\xA0", "https://gw.example.com"},  // tab and no-break space trimmed
        NormalizeCase{"\xE2\x80\x8Agw.example.com\xE2\x80\xA8", "https://gw.example.com"},  // U+200A, U+2028
        NormalizeCase{"\xC2\x85gw.example.com\x0B", "https://gw.example.com"},              // U+0085, VT
        NormalizeCase{"gw.example.com\xE2\x80\x8B", "https://gw.example.com\xE2\x80\x8B"},  // U+200B is not space
        NormalizeCase{"localhost", std::nullopt},                           // a bare name
        NormalizeCase{"localhost:8443", "https://localhost:8443"},          // a colon counts
        NormalizeCase{"[::1]:443", "https://[::1]:443"},                    // IPv6 literal
        NormalizeCase{"10.0.0.1", "https://10.0.0.1"},
        NormalizeCase{"http://gw.example.com", "http://gw.example.com"},    // scheme kept
        NormalizeCase{"  grpc+x://gw  ", "grpc+x://gw"},                    // any scheme kept, trimmed
        NormalizeCase{"gw://", "gw://"},
        NormalizeCase{"https://", "https://"},
        NormalizeCase{"gw.example.com\xFF", "https://gw.example.com\xFF"}));  // stray bytes are not space

TEST(Endpoints, CollectKeepsFirstOfRepeats) {
  EXPECT_EQ(collect_gateway_endpoints("gw.example.com", {"https://gw.example.com", " b.example.com ", "b.example.com"}),
            (std::vector<std::string>{"https://gw.example.com", "https://b.example.com"}));
}

TEST(Endpoints, CollectSkipsUnusableAddress) {
  EXPECT_EQ(collect_gateway_endpoints("localhost", {"", "bare", "b.example.com:443", "a.example.com"}),
            (std::vector<std::string>{"https://b.example.com:443", "https://a.example.com"}));
  EXPECT_TRUE(collect_gateway_endpoints("", {}).empty());
}

TEST(Endpoints, CollectComparesExactly) {
  EXPECT_EQ(collect_gateway_endpoints("GW.example.com", {"gw.example.com", "gw.example.com:443"}),
            (std::vector<std::string>{"https://GW.example.com", "https://gw.example.com",
                                      "https://gw.example.com:443"}));
}

TEST(Endpoints, FindGatewayEndpoint) {
  auto gw = [](std::string id, std::string address) {
    disco::v1::GatewaySummary g;
    g.gateway_id = std::move(id);
    g.public_api_address = std::move(address);
    return g;
  };
  const std::vector<disco::v1::GatewaySummary> s{
      gw("us-1", "us1.example.com"),
      gw("eu.gw.example.com", ""),
      gw("bare", "   "),
      gw("bare", "later.example.com"),
      gw("Case", "case.example.com"),
  };
  EXPECT_EQ(find_gateway_endpoint(s, "us-1"), "https://us1.example.com");
  EXPECT_EQ(find_gateway_endpoint(s, "eu.gw.example.com"), "https://eu.gw.example.com");  // falls back to the id
  EXPECT_EQ(find_gateway_endpoint(s, "bare"), std::nullopt);  // later entries are never looked at
  EXPECT_EQ(find_gateway_endpoint(s, "case"), std::nullopt);  // letter case counts
  EXPECT_EQ(find_gateway_endpoint(s, " us-1"), std::nullopt);  // no trimming of the identifier
  EXPECT_EQ(find_gateway_endpoint({}, "us-1"), std::nullopt);
}

}  // namespace
}  // namespace qorvane::client_common
