// Wire form and decode failures of the gateway, discovery, profile and
// subscription messages.

#include <gtest/gtest.h>

#include <string>

#include "decode_checks.hpp"
#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/proto/info_v1.hpp"
#include "qorvane/proto/pay_v1.hpp"

namespace qorvane::proto {
namespace {

namespace disco = qorvane::disco::v1;
namespace gateway = qorvane::gateway::v1;
namespace info = qorvane::info::v1;
namespace pay = qorvane::pay::v1;
using testing::decode_failure;
using testing::decode_hex;
using testing::encode_hex;
using testing::failure;
using testing::decoded;



// Fields at their defaults are left out, so an all-default request encodes to nothing. Each set
// field is written as a tag byte, then either a length and the bytes or a varint: 0A is field 1
// length-delimited, 10 is field 2 varint, and 32 is 50.
TEST(RemoteV1Encode, Requests) {
  EXPECT_EQ(encode_hex(disco::ListGatewaysRequest{}), "");
  EXPECT_EQ(encode_hex(disco::ListGatewaysRequest{"eu", 0}), "0A 02 65 75");
  EXPECT_EQ(encode_hex(disco::ListGatewaysRequest{"", 50}), "10 32");
  EXPECT_EQ(encode_hex(gateway::GetMyIpRequest{}), "");
  EXPECT_EQ(encode_hex(info::GetProfileRequest{}), "");
  EXPECT_EQ(encode_hex(pay::GetActiveSubscriptionRequest{}), "");

  gateway::ConnectVpnRequest connect;
  // A 32-byte key running E0 through FF.
  for (int i = 0; i < 32; ++i) connect.public_key.push_back(static_cast<std::uint8_t>(0xE0 + i % 32));
  const std::string hex = encode_hex(connect);
  // Field 1, length 0x20, which is 32.
  EXPECT_EQ(hex.substr(0, 5), "0A 20");
  // 34 bytes (tag, length and 32 key bytes) at three characters each, less the last blank, gives
  // 101.
  EXPECT_EQ(hex.size(), 34u * 3 - 1);
}

TEST(RemoteV1Encode, Responses) {
  EXPECT_EQ(encode_hex(disco::GatewaySummary{"g", "r", 7, "s", "p"}),
            "0A 01 67 12 01 72 18 07 22 01 73 2A 01 70");
  // Field 2 is empty and so omitted. Port 51820 becomes 0x6C|0x80, then 404 & 0x7F = 0x14|0x80,
  // then 3, giving 28 EC 94 03.
  EXPECT_EQ(encode_hex(gateway::WireGuardConfig{{10, 0, 0, 2}, {0xFF}, "h", 51820}),
            "0A 04 0A 00 00 02 1A 01 FF 22 01 68 28 EC 94 03");
  // A present but empty config is still written, as field 1 with length 0.
  EXPECT_EQ(encode_hex(gateway::ConnectVpnResponse{gateway::WireGuardConfig{}}), "0A 00");
  EXPECT_EQ(encode_hex(info::GetProfileResponse{info::Profile{"e", "", "x"}}), "0A 06 0A 01 65 1A 01 78");
  // Field 6 (tag 0x30) with -1 takes ten varint bytes.
  EXPECT_EQ(encode_hex(pay::GetActiveSubscriptionResponse{true, "i", "v", "p", "s", -1, true, "n"}),
            "08 01 12 01 69 1A 01 76 22 01 70 2A 01 73 30 FF FF FF FF FF FF FF FF FF 01 38 01 42 01 6E");
}

TEST(RemoteV1Decode, GatewaySummary) {
  // Fields absent from the wire decode to their defaults.
  const disco::GatewaySummary in_order = decoded<disco::GatewaySummary>("0A 01 67 18 07 2A 01 70");
  EXPECT_EQ(in_order, (disco::GatewaySummary{"g", "", 7, "", "p"}));
  // The same fields in reverse order decode to the same message.
  EXPECT_EQ(decoded<disco::GatewaySummary>("2A 01 70 18 07 0A 01 67"), in_order);
  // The varint holds 7 + (0x10 << 28), which is 2^32 + 7. The expected capacity is 7, the low 32
  // bits.
  EXPECT_EQ(decoded<disco::GatewaySummary>("18 87 80 80 80 10").capacity, 7u);
  // Three entries "a", empty and "b". The empty entry still counts, so "b" lands at index 2.
  const auto list = decoded<disco::ListGatewaysResponse>("0A 03 0A 01 61 0A 00 0A 03 0A 01 62");
  ASSERT_EQ(list.gateways.size(), 3u);
  EXPECT_EQ(list.gateways[2].gateway_id, "b");
}

TEST(RemoteV1Decode, WireGuardConfig) {
  // Field 2 of any wire type is skipped.
  for (const char* field2 : {"10 05", "12 02 61 62", "11 01 02 03 04 05 06 07 08", "15 01 02 03 04", "13 08 01 14"}) {
    // The cases are field 2 as varint, length-delimited, fixed64, fixed32, and a group holding one
    // varint, in that order.
    SCOPED_TRACE(field2);
    EXPECT_EQ(decoded<gateway::WireGuardConfig>(std::string("0A 01 01 ") + field2 + " 22 01 68"),
              (gateway::WireGuardConfig{{1}, {}, "h", 0}));
  }
  // bytes are not checked for UTF-8 and keep any length.
  EXPECT_EQ(decoded<gateway::WireGuardConfig>("0A 02 FF FE").address, (Bytes{0xFF, 0xFE}));
  // A 16-byte address decodes as well as a four-byte one.
  EXPECT_EQ(decoded<gateway::WireGuardConfig>("0A 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01").address.size(),
            16u);
  // endpoint_port is decoded whole; narrowing is the caller's business.
  EXPECT_EQ(decoded<gateway::WireGuardConfig>("28 EC 94 07").endpoint_port, 65536u + 51820u);
  // No bytes means no config, and an unknown field 2 alone leaves it absent too.
  EXPECT_FALSE(decoded<gateway::ConnectVpnResponse>("").wg_config.has_value());
  EXPECT_FALSE(decoded<gateway::ConnectVpnResponse>("10 01").wg_config.has_value());
}

TEST(RemoteV1Decode, ProfileAndSubscription) {
  // An absent profile and a present empty one (0A 00) decode differently.
  EXPECT_FALSE(decoded<info::GetProfileResponse>("").profile.has_value());
  EXPECT_EQ(decoded<info::GetProfileResponse>("0A 00").profile, info::Profile{});
  EXPECT_EQ(decoded<pay::GetActiveSubscriptionResponse>("30 FF FF FF FF FF FF FF FF FF 01").current_period_end, -1);
  const pay::GetActiveSubscriptionResponse sub{true, "id", "var", "prov", "active", 1735689600, true, "Pro"};
  // Round trip through our own encoding.
  EXPECT_EQ(decoded<pay::GetActiveSubscriptionResponse>(encode_hex(sub)), sub);
}

TEST(RemoteV1Decode, Failures) {
  // Errors name the innermost field first and then each enclosing field. Here field 4 inside the
  // first gateway holds the byte FF.
  EXPECT_EQ(decode_failure<disco::ListGatewaysResponse>("0A 03 22 01 FF"),
            failure("GatewaySummary.status: ListGatewaysResponse.gateways: invalid string value: data is not "
                    "UTF-8 encoded"));
  EXPECT_EQ(decode_failure<gateway::ConnectVpnResponse>("0A 03 22 01 FF"),
            failure("WireGuardConfig.endpoint_address: ConnectVpnResponse.wg_config: invalid string value: data "
                    "is not UTF-8 encoded"));
  // The inner field claims 5 bytes, but none remain in the 2-byte submessage.
  EXPECT_EQ(decode_failure<gateway::ConnectVpnResponse>("0A 02 0A 05"),
            failure("WireGuardConfig.address: ConnectVpnResponse.wg_config: buffer underflow"));
  // The second field 5 tag has no varint bytes after it.
  EXPECT_EQ(decode_failure<gateway::WireGuardConfig>("28 01 28"), failure("WireGuardConfig.endpoint_port: invalid varint"));
  // Field 3 arrives as a varint although it is length-delimited.
  EXPECT_EQ(decode_failure<info::GetProfileResponse>("0A 02 18 01"),
            failure("Profile.preferences: GetProfileResponse.profile: invalid wire type: Varint (expected "
                    "LengthDelimited)"));
  // 3A is field 7 with wire type 2, where a varint is expected.
  EXPECT_EQ(decode_failure<pay::GetActiveSubscriptionResponse>("3A 00"),
            failure("GetActiveSubscriptionResponse.is_recurring: invalid wire type: LengthDelimited (expected "
                    "Varint)"));
  // 4C is field 9 with wire type 4, an end-group tag with no group open.
  EXPECT_EQ(decode_failure<gateway::GetMyIpRequest>("4C"), failure("unexpected end group tag"));
}

}  // namespace
}  // namespace qorvane::proto
