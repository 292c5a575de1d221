// Address values of the connection record and the policies: parsing and text form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/vpn/vpn_types.hpp"

namespace qorvane::clientd::vpn {
namespace {

// Each case gives the input text, whether it should parse, whether the result is IPv4, and the
// text it should print back. The last two checks run only for inputs that parse.
TEST(IpAddress, ParseAndText) {
  struct Case {
    std::string in;
    bool ok;
    bool v4;
    std::string text;
  };
  // Cases that parse print IPv6 in lowercase with the zero run compressed, so FF02:0:0:0:0:0:1:2
  // becomes ff02::1:2. Leading or trailing spaces, a hostname, empty text and a trailing NUL
  // inside the nine-byte string are all refused.
  const std::vector<Case> cases = {
      {"10.66.130.7", true, true, "10.66.130.7"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"ff02::1:2", true, false, "ff02::1:2"},
      {"FF02:0:0:0:0:0:1:2", true, false, "ff02::1:2"},
      {"::", true, false, "::"},
      {"::ffff:10.0.0.1", true, false, "::ffff:10.0.0.1"},
      {"256.1.1.1", false, false, ""},
      {"10.0.0", false, false, ""},
      {" 10.0.0.1", false, false, ""},
      {"10.0.0.1 ", false, false, ""},
      {"wg.example.net", false, false, ""},
      {"", false, false, ""},
      {std::string("10.0.0.1\0", 9), false, false, ""},
  };
  for (const auto& c : cases) {
    const auto a = IpAddress::parse(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (!a) continue;
    EXPECT_EQ(a->is_v4(), c.v4) << c.in;
    EXPECT_EQ(a->to_string(), c.text) << c.in;
  }
}

TEST(IpAddress, Ipv4Numbers) {
  const Ipv4Address a(198, 51, 100, 7);
  // The octets pack most significant first: 0xC6, 0x33, 0x64 and 0x07 are 198, 51, 100 and 7.
  EXPECT_EQ(a.to_uint(), 0xC6336407u);
  EXPECT_EQ(Ipv4Address::from_uint(0xC6336407u), a);
  EXPECT_TRUE(Ipv4Address().is_unspecified());
  EXPECT_FALSE(a.is_unspecified());
  // Both default values are all zeros, yet they compare unequal, so the address family takes part
  // in equality.
  EXPECT_NE(IpAddress(Ipv4Address()), IpAddress(Ipv6Address()));
}

}  // namespace
}  // namespace qorvane::clientd::vpn
