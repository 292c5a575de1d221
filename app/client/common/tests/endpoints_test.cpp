/*
 * Checks the endpoint helpers by the results they give. normalize_endpoint trims an address, adds
 * a default https scheme or refuses it. collect_gateway_endpoints gathers normalized addresses and
 * drops repeats. find_gateway_endpoint picks a gateway's address by exact identifier.
 * GatewayAddress::parse splits a URI into parts or refuses it with a fixed message. Each table row
 * is one input and the result the code must give, so a changed rule shows up as a failing row.
 */
#include "qorvane/client_common/endpoints.hpp"

#include <gtest/gtest.h>

namespace qorvane::client_common {
namespace {

// One row for normalize_endpoint; an empty expected means the input must be refused.
struct NormalizeCase {
  std::string input;
  std::optional<std::string> expected;
};
// Lets gtest name a failing row by its quoted input text, so control and non-ASCII bytes stay
// visible in the report.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

// The optional results are compared directly, so a refusal (nullopt) and an accepted text can
// never match each other.
TEST_P(NormalizeTest, Normalizes) { EXPECT_EQ(normalize_endpoint(GetParam().input), GetParam().expected); }

// Rules read off the rows. Text made only of ASCII or Unicode space is refused, and such space is
// trimmed only at the ends. A name with neither a dot nor a colon is refused unless it carries a
// scheme. Anything with "://" keeps its scheme, even when nothing follows it. Bytes that are not
// space, valid or not, stay in the result.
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

// The first argument "localhost" is refused by normalization, like "" and "bare". These are left
// out without failing the call, and the rest keep their order. With nothing usable at all, the
// result is empty.
TEST(Endpoints, CollectSkipsUnusableAddress) {
  EXPECT_EQ(collect_gateway_endpoints("localhost", {"", "bare", "b.example.com:443", "a.example.com"}),
            (std::vector<std::string>{"https://b.example.com:443", "https://a.example.com"}));
  EXPECT_TRUE(collect_gateway_endpoints("", {}).empty());
}

// Repeats are found by comparing normalized text byte for byte. A different letter case in the
// host, or an explicit port, makes a separate entry.
TEST(Endpoints, CollectComparesExactly) {
  EXPECT_EQ(collect_gateway_endpoints("GW.example.com", {"gw.example.com", "gw.example.com:443"}),
            (std::vector<std::string>{"https://GW.example.com", "https://gw.example.com",
                                      "https://gw.example.com:443"}));
}

TEST(Endpoints, FindGatewayEndpoint) {
  // Builds a summary with only the two fields the lookup reads.
  auto gw = [](std::string id, std::string address) {
    disco::v1::GatewaySummary g;
    g.gateway_id = std::move(id);
    g.public_api_address = std::move(address);
    return g;
  };
  // The first entry whose id matches decides. An empty or blank address falls back to the id as
  // the address. If that id does not normalize, as with "bare", the result is none: the search
  // does not move on to a later entry with the same id.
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

// A valid address keeps its exact text. The scheme is lowercased and the IPv6 host loses its
// brackets. The authority keeps the brackets and the port text, even an empty port after the
// colon. port_or_default gives 80 for http and 443 for the other schemes shown, grpc included.
TEST(GatewayAddress, PartsOfValidAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    std::uint16_t port_or_default;
    const char* authority;
  };
  const Case cases[] = {
      {"https://gw.example.net", "https", "gw.example.net", std::nullopt, 443, "gw.example.net"},
      {"https://gw.example.net:8443/", "https", "gw.example.net", 8443, 8443, "gw.example.net:8443"},
      {"http://10.0.0.1", "http", "10.0.0.1", std::nullopt, 80, "10.0.0.1"},
      {"HTTPS://[::1]:9000", "https", "::1", 9000, 9000, "[::1]:9000"},
      {"https://[fe80::1]", "https", "fe80::1", std::nullopt, 443, "[fe80::1]"},
      {"grpc://gw.example.net/api", "grpc", "gw.example.net", std::nullopt, 443, "gw.example.net"},
      {"https://gw.example.net:", "https", "gw.example.net", std::nullopt, 443, "gw.example.net:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = GatewayAddress::parse(c.text);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(a->scheme(), c.scheme);
    EXPECT_EQ(a->host(), c.host);
    EXPECT_EQ(a->port(), c.port);
    EXPECT_EQ(a->port_or_default(), c.port_or_default);
    EXPECT_EQ(a->authority(), c.authority);
    EXPECT_EQ(a->is_https(), std::string_view(c.scheme) == "https");
    // Formatting with fmt gives back the original text, not one rebuilt from the parts.
    EXPECT_EQ(fmt::format("{}", a.value()), c.text);
  }
}

// Each refusal is checked by its whole message, so the wording is part of what is tested. A
// missing host has its own message form; the other refusals share the "invalid URI" prefix with
// the quoted text.
TEST(GatewayAddress, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"gw.example.net", "invalid URI \"gw.example.net\": missing scheme"},
      {"", "invalid URI \"\": missing scheme"},
      {"https://", "gateway address missing host: https://"},
      {"https:///just/a/path", "gateway address missing host: https:///just/a/path"},
      {"https://:443", "gateway address missing host: https://:443"},
      {"https://h:0", "invalid URI \"https://h:0\": invalid port"},
      {"https://h:65536", "invalid URI \"https://h:65536\": invalid port"},
      {"https://h:1x", "invalid URI \"https://h:1x\": invalid port"},
      {"https://::1", "invalid URI \"https://::1\": IPv6 address needs brackets"},
      {"https://[::1", "invalid URI \"https://[::1\": unclosed '['"},
      {"https://[not-v6]", "invalid URI \"https://[not-v6]\": bad IPv6 address"},
      {"https://u@h", "invalid URI \"https://u@h\": user information not allowed"},
      {"https://h?x=1", "invalid URI \"https://h?x=1\": query or fragment not allowed"},
      {"https://a b", "invalid URI \"https://a b\": invalid character"},
      {"1x://h", "invalid URI \"1x://h\": bad scheme"},
  };
  for (const Case& c : cases) {
    auto a = GatewayAddress::parse(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qorvane::client_common
