// Wire form, decode failures and debug texts of the local control messages.

#include <gtest/gtest.h>

#include "hex.hpp"
#include "qorvane/proto/client_v1.hpp"

namespace qorvane::proto {
namespace {

using namespace qorvane::client::v1;
using testing::decode_failure;
using testing::decode_hex;
using testing::encode_hex;

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

std::string failure(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

TEST(ClientV1Encode, DefaultsEncodeToNothing) {
  EXPECT_EQ(encode_hex(StatusRequest{}), "");
  EXPECT_EQ(encode_hex(StatusResponse{}), "");
  EXPECT_EQ(encode_hex(ConnectionStatus{}), "");
  EXPECT_EQ(encode_hex(Server{}), "");
  EXPECT_EQ(encode_hex(LoginRequest{}), "");
  EXPECT_EQ(encode_hex(GetAccountInfoResponse{}), "");
  EXPECT_EQ(encode_hex(ListServersResponse{}), "");
  EXPECT_EQ(encode_hex(SetKillSwitchResponse{}), "");
}

TEST(ClientV1Encode, Vectors) {
  StatusResponse with_empty_connection;
  with_empty_connection.connection.emplace();
  EXPECT_EQ(encode_hex(with_empty_connection), "22 00");

  StatusResponse full{true, "0.2.0", 5, ConnectionStatus{ConnectionState::Connected, "a", "b", "c"}};
  EXPECT_EQ(encode_hex(full), "08 01 12 05 30 2E 32 2E 30 18 05 22 0B 08 03 12 01 61 1A 01 62 22 01 63");

  EXPECT_EQ(encode_hex(StatusResponse{false, "", -1, std::nullopt}),
            "18 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(encode_hex(ConnectionStatus{static_cast<ConnectionState>(-1), "", "", ""}),
            "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(encode_hex(Server{"", "", "", 4294967295u, ""}), "20 FF FF FF FF 0F");
  EXPECT_EQ(encode_hex(LoginRequest{"u", "p"}), "0A 01 75 12 01 70");
  EXPECT_EQ(encode_hex(SetKillSwitchRequest{true, false}), "08 01");
  EXPECT_EQ(encode_hex(SetKillSwitchRequest{false, true}), "10 01");
  EXPECT_EQ(encode_hex(GetAccountInfoResponse{"e", "d", "p", "s", 300, true}),
            "0A 01 65 12 01 64 1A 01 70 22 01 73 28 AC 02 30 01");

  ListServersResponse list;
  list.servers.push_back(Server{"x", "", "", 1, ""});
  list.servers.push_back(Server{});
  EXPECT_EQ(encode_hex(list), "0A 05 0A 01 78 20 01 0A 00");
}

TEST(ClientV1Decode, RoundTrips) {
  StatusResponse full{true, "0.2.0", -7, ConnectionStatus{ConnectionState::Connecting, "s", "10.0.0.2", ""}};
  Buffer buf;
  encode(full, buf);
  auto back = decode<StatusResponse>(buf);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(ClientV1Decode, Failures) {
  EXPECT_EQ(decode_failure<SetKillSwitchRequest>("0A 00"),
            failure("SetKillSwitchRequest.enabled: invalid wire type: LengthDelimited (expected Varint)"));
  EXPECT_EQ(decode_failure<LoginRequest>("0A 01 FF"),
            failure("LoginRequest.username: invalid string value: data is not UTF-8 encoded"));
}

TEST(ClientV1Debug, Texts) {
  EXPECT_EQ(debug_text(DisconnectVpnRequest{}), "DisconnectVpnRequest");
  EXPECT_EQ(debug_text(SetKillSwitchRequest{true, false}),
            "SetKillSwitchRequest { enabled: true, allow_lan: false }");
  EXPECT_EQ(debug_text(LoginResponse{0, -1}), "LoginResponse { access_expires_at: 0, refresh_expires_at: -1 }");
  EXPECT_EQ(debug_text(StatusResponse{true, "0.2.0", 5, std::nullopt}),
            "StatusResponse { running: true, version: \"0.2.0\", uptime_seconds: 5, connection: None }");
  EXPECT_EQ(debug_text(LoginRequest{"a\"b", "secret"}), "LoginRequest { username: \"a\\\"b\", password: \"***\" }");
}

}  // namespace
}  // namespace qorvane::proto
