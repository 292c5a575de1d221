// Wire form, decode failures and debug texts of the local control messages.

#include <gtest/gtest.h>

#include <string>

#include "decode_checks.hpp"
#include "qorvane/proto/client_v1.hpp"

namespace qorvane::proto::client_v1_tests {
namespace {

using namespace qorvane::client::v1;
using testing::decode_failure;
using testing::decode_hex;
using testing::encode_hex;
using testing::failure;
using testing::decoded;


// Concatenates `unit` `n` times; zero or a negative `n` gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}


// ---------------------------------------------------------------------------
// Encoding

TEST(ClientV1Encode, DefaultsEncodeToNothing) {
  // Fields at their default values are omitted from the wire form, so every default-constructed
  // message encodes to zero bytes.
  EXPECT_EQ(encode_hex(StatusRequest{}), "");
  EXPECT_EQ(encode_hex(StatusResponse{}), "");
  EXPECT_EQ(encode_hex(ConnectionStatus{}), "");
  EXPECT_EQ(encode_hex(Server{}), "");
  EXPECT_EQ(encode_hex(LoginRequest{}), "");
  EXPECT_EQ(encode_hex(LoginResponse{}), "");
  EXPECT_EQ(encode_hex(GetAuthStatusResponse{}), "");
  EXPECT_EQ(encode_hex(GetAccountInfoResponse{}), "");
  EXPECT_EQ(encode_hex(GetKillSwitchStatusResponse{}), "");
  EXPECT_EQ(encode_hex(ListServersRequest{}), "");
  EXPECT_EQ(encode_hex(ListServersResponse{}), "");
  EXPECT_EQ(encode_hex(ConnectVpnRequest{}), "");
  EXPECT_EQ(encode_hex(ConnectVpnResponse{}), "");
  EXPECT_EQ(encode_hex(SetKillSwitchRequest{}), "");
  EXPECT_EQ(encode_hex(SetKillSwitchResponse{}), "");
}

// An engaged optional sub-message is written as its key and a zero length even though it has no
// fields, unlike a default scalar.
TEST(ClientV1Encode, PresentEmptyConnectionIsWritten) {
  StatusResponse m;
  m.connection.emplace();
  EXPECT_EQ(encode_hex(m), "22 00");
}

TEST(ClientV1Encode, Vectors) {
  EXPECT_EQ(encode_hex(StatusResponse{true, "0.2.0", 5,
                                      ConnectionStatus{ConnectionState::Connected, "a", "b", "c"}}),
            "08 01 12 05 30 2E 32 2E 30 18 05 22 0B 08 03 12 01 61 1A 01 62 22 01 63");
  // Negative int64 and enum values take ten bytes; uint32 at most five.
  EXPECT_EQ(encode_hex(StatusResponse{false, "", -1, std::nullopt}),
            "18 FF FF FF FF FF FF FF FF FF 01");
  // Casting -1 into the enum sign-extends it to 64 bits on the wire, which is why it takes ten
  // bytes like a negative int64.
  EXPECT_EQ(encode_hex(ConnectionStatus{static_cast<ConnectionState>(-1), "", "", ""}),
            "08 FF FF FF FF FF FF FF FF FF 01");
  // 4294967295 has 32 set bits, split into five 7-bit groups; the last byte, 0F, carries the top
  // four bits.
  EXPECT_EQ(encode_hex(Server{"", "", "", 4294967295u, ""}), "20 FF FF FF FF 0F");
  EXPECT_EQ(encode_hex(Server{"i", "r", "s", 1, "p"}),
            "0A 01 69 12 01 72 1A 01 73 20 01 2A 01 70");
  EXPECT_EQ(encode_hex(LoginRequest{"u", "p"}), "0A 01 75 12 01 70");
  // -2 is written as its 64-bit two's complement, so the low group is FE and nine more bytes
  // follow.
  EXPECT_EQ(encode_hex(LoginResponse{1, -2}), "08 01 10 FE FF FF FF FF FF FF FF FF 01");
  // 128 needs two varint bytes: 80 carries zero low bits plus the continuation flag, and 01 adds
  // 1×128.
  EXPECT_EQ(encode_hex(GetAuthStatusResponse{true, "n", 128, 2}), "08 01 12 01 6E 18 80 01 20 02");
  // 300 = 44 + 2×128, so it encodes as AC (44 with the continuation bit) followed by 02.
  EXPECT_EQ(encode_hex(GetAccountInfoResponse{"e", "d", "p", "s", 300, true}),
            "0A 01 65 12 01 64 1A 01 70 22 01 73 28 AC 02 30 01");
  // `enabled` is false and omitted, so only the `allow_lan` field appears.
  EXPECT_EQ(encode_hex(GetKillSwitchStatusResponse{false, true}), "10 01");
  EXPECT_EQ(encode_hex(SetKillSwitchRequest{true, false}), "08 01");
  EXPECT_EQ(encode_hex(SetKillSwitchResponse{true, true}), "08 01 10 01");
  EXPECT_EQ(encode_hex(ListServersRequest{"eu"}), "0A 02 65 75");
  EXPECT_EQ(encode_hex(ConnectVpnRequest{"gw"}), "0A 02 67 77");
  EXPECT_EQ(encode_hex(ConnectVpnResponse{"a", "b", "c"}), "0A 01 61 12 01 62 1A 01 63");

  ListServersResponse list;
  list.servers.push_back(Server{"x", "", "", 1, ""});
  list.servers.push_back(Server{});  // an empty element is still written
  // The first entry's length, 5, covers the id field (3 bytes) and the capacity field (2 bytes);
  // the default Server still gets a key and a zero length.
  EXPECT_EQ(encode_hex(list), "0A 05 0A 01 78 20 01 0A 00");
}

// `encode` appends to the buffer instead of clearing it, so the byte that was already there stays
// at the front.
TEST(ClientV1Encode, AppendsToTheBuffer) {
  Buffer out{0xAA};
  encode(SetKillSwitchRequest{true, true}, out);
  EXPECT_EQ(testing::to_hex(out), "AA 08 01 10 01");
}

TEST(ClientV1Encode, LongStringLengthIsAMultiByteVarint) {
  ConnectVpnRequest m{std::string(300, 'a')};
  Buffer out;
  encode(m, out);
  // 303 = one key byte + two length bytes (300 needs a two-byte varint) + 300 bytes of data;
  // `encoded_len` must agree with what `encode` writes.
  ASSERT_EQ(out.size(), 303u);
  EXPECT_EQ(encoded_len(m), 303u);
  EXPECT_EQ(testing::to_hex(Buffer(out.begin(), out.begin() + 3)), "0A AC 02");
}

// ---------------------------------------------------------------------------
// Decoding

TEST(ClientV1Decode, EmptyInputIsTheDefaultMessage) {
  // An empty buffer is a valid encoding of any message and decodes to the defaults.
  EXPECT_EQ(decoded<StatusResponse>(""), StatusResponse{});
  EXPECT_EQ(decoded<ListServersResponse>(""), ListServersResponse{});
  EXPECT_EQ(decoded<LoginRequest>(""), LoginRequest{});
}

TEST(ClientV1Decode, EmptyRequestsIgnoreWellFormedFields) {
  // A varint, a fixed64, a string, a group with a field inside, a fixed32.
  const std::string any = "08 01 11 01 02 03 04 05 06 07 08 1A 01 61 23 08 01 24 2D 01 02 03 04";
  // These requests declare no fields, so every well-formed field, including the group, is skipped
  // rather than rejected.
  EXPECT_TRUE(decode_hex<StatusRequest>(any).ok());
  EXPECT_TRUE(decode_hex<LogoutRequest>(any).ok());
  EXPECT_TRUE(decode_hex<GetAuthStatusRequest>(any).ok());
  EXPECT_TRUE(decode_hex<GetAccountInfoRequest>(any).ok());
  EXPECT_TRUE(decode_hex<GetKillSwitchStatusRequest>(any).ok());
  EXPECT_TRUE(decode_hex<DisconnectVpnRequest>(any).ok());
}

TEST(ClientV1Decode, Scalars) {
  // A bool decodes as true for any non-zero varint, not only 1.
  EXPECT_EQ(decoded<SetKillSwitchRequest>("08 02").enabled, true);  // any non-zero is true
  EXPECT_EQ(decoded<StatusResponse>("18 FF FF FF FF FF FF FF FF FF 01").uptime_seconds, -1);
  // uint32 and the enumeration keep the low 32 bits.
  EXPECT_EQ(decoded<Server>("20 85 80 80 80 10").capacity, 5u);
  // The maximum uint32 value round-trips without loss.
  EXPECT_EQ(decoded<Server>("20 FF FF FF FF 0F").capacity, 4294967295u);
  // The enum is truncated to 32 bits, so the ten-byte encoding of -1 comes back as -1.
  EXPECT_EQ(decoded<ConnectionStatus>("08 FF FF FF FF FF FF FF FF FF 01").state,
            static_cast<ConnectionState>(-1));
  // Values outside the named enumerators, such as 7, are kept as they are.
  EXPECT_EQ(decoded<ConnectionStatus>("08 07").state, static_cast<ConnectionState>(7));
  // The fifth group, 10, adds 2^32 to 3; truncating to the low 32 bits leaves 3, which is
  // Connected.
  EXPECT_EQ(decoded<ConnectionStatus>("08 83 80 80 80 10").state, ConnectionState::Connected);
  // A ten-byte varint whose last byte is 1 is valid; a padded one too.
  EXPECT_EQ(decoded<LoginResponse>("08 80 80 80 80 80 80 80 80 80 01").access_expires_at,
            INT64_MIN);
  // A varint padded with a trailing zero group still decodes to 1, because continuation groups of
  // zero add nothing.
  EXPECT_EQ(decoded<LoginResponse>("08 81 80 00").access_expires_at, 1);
}

TEST(ClientV1Decode, LastOccurrenceWins) {
  // The second `enabled` field, 0, replaces the first; `allow_lan` is absent and stays false.
  EXPECT_EQ(decoded<SetKillSwitchRequest>("08 01 08 00"), (SetKillSwitchRequest{false, false}));
  EXPECT_EQ(decoded<LoginRequest>("0A 01 61 0A 01 62").username, "b");
}

TEST(ClientV1Decode, FieldOrderDoesNotMatter) {
  // Fields may arrive in any order, here reversed, and still land in the same members.
  EXPECT_EQ(decoded<Server>("2A 01 70 20 01 1A 01 73 12 01 72 0A 01 69"), (Server{"i", "r", "s", 1, "p"}));
}

TEST(ClientV1Decode, RepeatedNestedMessageMerges) {
  // The three occurrences of `connection` merge into one value. State 3 comes from the first,
  // assigned_ip "a" from the second, and the empty third changes nothing.
  StatusResponse m = decoded<StatusResponse>("22 04 08 03 12 00 22 03 1A 01 61 22 00");
  ASSERT_TRUE(m.connection.has_value());
  EXPECT_EQ(*m.connection, (ConnectionStatus{ConnectionState::Connected, "", "a", ""}));
  // A later occurrence overwrites a scalar it carries.
  m = decoded<StatusResponse>("22 02 08 03 22 02 08 01");
  // State 1 in the second occurrence replaces the 3 from the first, giving Disconnected.
  EXPECT_EQ(m.connection->state, ConnectionState::Disconnected);
}

TEST(ClientV1Decode, ServersKeepWireOrder) {
  // Repeated messages are appended in wire order, and the empty middle element becomes a default
  // Server.
  const auto m = decoded<ListServersResponse>("0A 03 0A 01 61 0A 00 0A 03 0A 01 63");
  ASSERT_EQ(m.servers.size(), 3u);
  EXPECT_EQ(m.servers[0].id, "a");
  EXPECT_EQ(m.servers[1].id, "");
  EXPECT_EQ(m.servers[2].id, "c");
}

TEST(ClientV1Decode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Field 9 is unknown to SetKillSwitchRequest. It is tried with each wire type in turn: varint,
  // fixed64, a length-delimited value and an empty one, an empty group, a group holding fields and
  // a nested group, and fixed32. The fields on both sides must still decode.
  for (const char* field9 : {"48 96 01", "49 01 02 03 04 05 06 07 08", "4A 02 61 62", "4A 00",
                             "4B 4C", "4B 48 01 53 5B 5C 54 4C", "4D 01 02 03 04"}) {
    SCOPED_TRACE(field9);
    EXPECT_EQ(decoded<SetKillSwitchRequest>(std::string("08 01 ") + field9 + " 10 01"),
              (SetKillSwitchRequest{true, true}));
  }
}

TEST(ClientV1Decode, NonAsciiText) {
  // A two-byte and a three-byte UTF-8 character make up the 5-byte length; valid multi-byte text
  // is accepted unchanged.
  EXPECT_EQ(decoded<ListServersRequest>("0A 05 C3 A9 E2 82 AC").region, "\u00e9\u20ac");
}

TEST(ClientV1Decode, RoundTripsFullMessages) {
  const StatusResponse status{true, "0.2.0", -7,
                              ConnectionStatus{ConnectionState::Connecting, "s", "10.0.0.2", "x"}};
  EXPECT_EQ(decoded<StatusResponse>(encode_hex(status)), status);
  // The middle default Server round-trips as an empty element without being dropped.
  ListServersResponse list{{Server{"a", "b", "c", 4294967295u, "https://d"}, Server{}, Server{"z", "", "", 0, ""}}};
  EXPECT_EQ(decoded<ListServersResponse>(encode_hex(list)), list);
  const GetAccountInfoResponse info{"e@x", "E", "plan", "active", -5, true};
  EXPECT_EQ(decoded<GetAccountInfoResponse>(encode_hex(info)), info);
}

struct FailureCase {
  const char* hex;
  const char* text;  // after the common prefix
};

TEST(ClientV1Decode, FailuresOfStatusResponse) {
  // Key-level errors carry no field path. Errors on a known field are prefixed with
  // "Message.field", and nested errors list the inner field before the outer one. The key 80 80 80
  // 80 10 equals 2^32, beyond the key range; the values C0 80 (overlong) and ED A0 80 (surrogate)
  // are invalid UTF-8.
  const FailureCase cases[] = {
      // keys
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"0E", "invalid wire type value: 6"},
      {"0F", "invalid wire type value: 7"},
      {"07", "invalid wire type value: 7"},
      {"00", "invalid tag value: 0"},
      {"02 00", "invalid tag value: 0"},
      {"FF", "invalid varint"},
      {"FF FF FF FF FF FF FF FF FF FF 01", "invalid varint"},
      // known fields of another wire type
      {"0A 00", "StatusResponse.running: invalid wire type: LengthDelimited (expected Varint)"},
      {"09 00 00 00 00 00 00 00 00", "StatusResponse.running: invalid wire type: SixtyFourBit (expected Varint)"},
      {"0B", "StatusResponse.running: invalid wire type: StartGroup (expected Varint)"},
      {"0C", "StatusResponse.running: invalid wire type: EndGroup (expected Varint)"},
      {"0D 00 00 00 00", "StatusResponse.running: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"10 01", "StatusResponse.version: invalid wire type: Varint (expected LengthDelimited)"},
      {"21", "StatusResponse.connection: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      // values
      {"18 FF", "StatusResponse.uptime_seconds: invalid varint"},
      {"18", "StatusResponse.uptime_seconds: invalid varint"},
      {"18 FF FF FF FF FF FF FF FF FF 02", "StatusResponse.uptime_seconds: invalid varint"},
      {"18 FF FF FF FF FF FF FF FF FF FF 01", "StatusResponse.uptime_seconds: invalid varint"},
      {"12 05 61", "StatusResponse.version: buffer underflow"},
      {"12 01 FF", "StatusResponse.version: invalid string value: data is not UTF-8 encoded"},
      {"12 02 C0 80", "StatusResponse.version: invalid string value: data is not UTF-8 encoded"},
      {"12 03 ED A0 80", "StatusResponse.version: invalid string value: data is not UTF-8 encoded"},
      // nested message
      {"22 05 08 01", "StatusResponse.connection: buffer underflow"},
      {"22 02 12 05 61 62 63 64 65", "StatusResponse.connection: delimited length exceeded"},
      {"22 01 08 03", "StatusResponse.connection: delimited length exceeded"},
      {"22 01 00", "StatusResponse.connection: invalid tag value: 0"},
      {"22 03 12 01 FF", "ConnectionStatus.server_id: StatusResponse.connection: invalid string value: data is not UTF-8 encoded"},
      {"22 02 0A 00", "ConnectionStatus.state: StatusResponse.connection: invalid wire type: LengthDelimited (expected Varint)"},
      {"22 02 12 05", "ConnectionStatus.server_id: StatusResponse.connection: buffer underflow"},
      // unknown fields
      {"4A 05 00", "buffer underflow"},
      {"49 00 00", "buffer underflow"},
      {"4D 00", "buffer underflow"},
      {"48", "invalid varint"},
      {"4C", "unexpected end group tag"},
      {"4B 54", "unexpected end group tag"},
      {"4B", "invalid varint"},
      {"4B 48 01", "invalid varint"},
      {"4B 00 4C", "invalid tag value: 0"},
      {"22 02 4B 48 01 4C", "StatusResponse.connection: delimited length exceeded"},
      {"22 01 4C", "StatusResponse.connection: unexpected end group tag"},
  };
  // `SCOPED_TRACE` labels any mismatch with the hex input that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // `failure` adds the common prefix, so each table entry holds only the specific text.
    EXPECT_EQ(decode_failure<StatusResponse>(c.hex), failure(c.text));
  }
}

TEST(ClientV1Decode, FailuresOfOtherMessages) {
  // A known scalar field sent as length-delimited is rejected with the message and field named.
  EXPECT_EQ(decode_failure<SetKillSwitchRequest>("0A 00"),
            failure("SetKillSwitchRequest.enabled: invalid wire type: LengthDelimited (expected Varint)"));
  EXPECT_EQ(decode_failure<LoginRequest>("0A 01 FF"),
            failure("LoginRequest.username: invalid string value: data is not UTF-8 encoded"));
  // The first, empty element decodes; the error in the second names the inner Server field before
  // the outer list field.
  EXPECT_EQ(decode_failure<ListServersResponse>("0A 00 0A 03 0A 01 FF"),
            failure("Server.id: ListServersResponse.servers: invalid string value: data is not UTF-8 encoded"));
  EXPECT_EQ(decode_failure<ListServersResponse>("0A 02 20 FF"),
            failure("Server.capacity: ListServersResponse.servers: invalid varint"));
  // Even a message with no fields fails when an unknown field is truncated: the length 01 promises
  // a byte that is missing.
  EXPECT_EQ(decode_failure<DisconnectVpnRequest>("0A 01"), failure("buffer underflow"));
}

TEST(ClientV1Decode, RecursionBudget) {
  // Skipped groups use one level each: a hundred nested groups fit at the
  // top level, the hundred-and-first does not.
  EXPECT_TRUE(decode_hex<StatusRequest>(repeat("4B ", 100) + repeat("4C ", 100)).ok());
  // The 101st nested group exceeds the budget of 100 levels at the top level.
  EXPECT_EQ(decode_failure<StatusRequest>(repeat("4B ", 101) + repeat("4C ", 101)),
            failure("recursion limit reached"));
  // Inside a nested message one level is already used.
  const auto nested = [](int depth) {
    // Each start-group and end-group key is one byte, so the body is `depth`×2 bytes long.
    const std::string body = repeat("4B ", depth) + repeat("4C ", depth);
    // Wraps the groups in field 4 (`connection`); the length is written as a varint, so
    // nested(100) gives a length of 200, which takes two bytes.
    return "22 " + testing::varint_hex(static_cast<std::uint64_t>(depth) * 2) + " " + body;
  };
  // 99 groups plus the level used by the nested message make exactly 100, which still fits;
  // nested(100) needs 101 levels.
  EXPECT_TRUE(decode_hex<StatusResponse>(nested(99)).ok());
  EXPECT_EQ(decode_failure<StatusResponse>(nested(100)),
            failure("StatusResponse.connection: recursion limit reached"));
}

// ---------------------------------------------------------------------------
// Debug text

TEST(ClientV1Debug, EveryMessageAtDefault) {
  // Messages without fields print their name alone, with no braces.
  EXPECT_EQ(debug_text(StatusRequest{}), "StatusRequest");
  EXPECT_EQ(debug_text(StatusResponse{}),
            "StatusResponse { running: false, version: \"\", uptime_seconds: 0, connection: None }");
  // The password prints as "***" even when it is empty.
  EXPECT_EQ(debug_text(LoginRequest{}), "LoginRequest { username: \"\", password: \"***\" }");
  EXPECT_EQ(debug_text(LoginResponse{}), "LoginResponse { access_expires_at: 0, refresh_expires_at: 0 }");
  EXPECT_EQ(debug_text(LogoutRequest{}), "LogoutRequest");
  EXPECT_EQ(debug_text(LogoutResponse{}), "LogoutResponse");
  EXPECT_EQ(debug_text(GetAuthStatusRequest{}), "GetAuthStatusRequest");
  EXPECT_EQ(debug_text(GetAuthStatusResponse{}),
            "GetAuthStatusResponse { is_logged_in: false, username: \"\", access_expires_at: 0, "
            "refresh_expires_at: 0 }");
  EXPECT_EQ(debug_text(GetAccountInfoRequest{}), "GetAccountInfoRequest");
  EXPECT_EQ(debug_text(GetAccountInfoResponse{}),
            "GetAccountInfoResponse { email: \"\", display_name: \"\", subscription_plan: \"\", "
            "subscription_status: \"\", subscription_renews_at: 0, subscription_is_recurring: false }");
  EXPECT_EQ(debug_text(GetKillSwitchStatusRequest{}), "GetKillSwitchStatusRequest");
  EXPECT_EQ(debug_text(GetKillSwitchStatusResponse{}),
            "GetKillSwitchStatusResponse { enabled: false, allow_lan: false }");
  EXPECT_EQ(debug_text(ListServersRequest{}), "ListServersRequest { region: \"\" }");
  EXPECT_EQ(debug_text(ListServersResponse{}), "ListServersResponse { servers: [] }");
  EXPECT_EQ(debug_text(ConnectVpnRequest{}), "ConnectVpnRequest { server_id: \"\" }");
  EXPECT_EQ(debug_text(ConnectVpnResponse{}),
            "ConnectVpnResponse { server_id: \"\", assigned_ip: \"\", external_ip: \"\" }");
  EXPECT_EQ(debug_text(DisconnectVpnRequest{}), "DisconnectVpnRequest");
  EXPECT_EQ(debug_text(DisconnectVpnResponse{}), "DisconnectVpnResponse");
  EXPECT_EQ(debug_text(SetKillSwitchRequest{}), "SetKillSwitchRequest { enabled: false, allow_lan: false }");
  EXPECT_EQ(debug_text(SetKillSwitchResponse{}), "SetKillSwitchResponse { enabled: false, allow_lan: false }");
  EXPECT_EQ(debug_text(ConnectionStatus{}),
            "ConnectionStatus { state: Unspecified, server_id: \"\", assigned_ip: \"\", external_ip: \"\" }");
  EXPECT_EQ(debug_text(Server{}),
            "Server { id: \"\", region: \"\", status: \"\", capacity: 0, public_api_address: \"\" }");
}

// Numbers print signed, and an optional sub-message prints as None when absent or Some(...) around
// its text when present.
TEST(ClientV1Debug, Values) {
  EXPECT_EQ(debug_text(SetKillSwitchRequest{true, false}),
            "SetKillSwitchRequest { enabled: true, allow_lan: false }");
  EXPECT_EQ(debug_text(LoginResponse{0, -1}), "LoginResponse { access_expires_at: 0, refresh_expires_at: -1 }");
  EXPECT_EQ(debug_text(StatusResponse{true, "0.2.0", 5, std::nullopt}),
            "StatusResponse { running: true, version: \"0.2.0\", uptime_seconds: 5, connection: None }");
  EXPECT_EQ(debug_text(StatusResponse{true, "0.2.0", -1,
                                      ConnectionStatus{ConnectionState::Connected, "gw-1", "10.0.0.2", "1.2.3.4"}}),
            "StatusResponse { running: true, version: \"0.2.0\", uptime_seconds: -1, connection: "
            "Some(ConnectionStatus { state: Connected, server_id: \"gw-1\", assigned_ip: \"10.0.0.2\", "
            "external_ip: \"1.2.3.4\" }) }");
  EXPECT_EQ(debug_text(Server{"a", "eu", "up", 4294967295u, "https://a"}),
            "Server { id: \"a\", region: \"eu\", status: \"up\", capacity: 4294967295, "
            "public_api_address: \"https://a\" }");
  // Repeated messages print inside brackets, separated by ", ", each with every one of its fields.
  EXPECT_EQ(debug_text(ListServersResponse{{Server{"a", "", "", 1, ""}, Server{}}}),
            "ListServersResponse { servers: [Server { id: \"a\", region: \"\", status: \"\", capacity: 1, "
            "public_api_address: \"\" }, Server { id: \"\", region: \"\", status: \"\", capacity: 0, "
            "public_api_address: \"\" }] }");
}

TEST(ClientV1Debug, ConnectionStateNamesAndNumbers) {
  // Named states print by name; any other value prints as its signed decimal, down to INT32_MIN.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "Unspecified"}, {1, "Disconnected"}, {2, "Connecting"}, {3, "Connected"},
      {4, "4"},           {7, "7"},            {-1, "-1"},        {INT32_MIN, "-2147483648"},
  };
  for (const auto& [value, text] : cases) {
    ConnectionStatus m;
    // Any `int32` value can be cast into the enum, so unnamed values reach the debug text.
    m.state = static_cast<ConnectionState>(value);
    EXPECT_EQ(debug_text(m), std::string("ConnectionStatus { state: ") + text +
                                 ", server_id: \"\", assigned_ip: \"\", external_ip: \"\" }");
  }
}

TEST(ClientV1Debug, PasswordNeverShown) {
  // The quote in the username is escaped with a backslash, while the password is replaced
  // outright.
  EXPECT_EQ(debug_text(LoginRequest{"a\"b", "secret"}),
            "LoginRequest { username: \"a\\\"b\", password: \"***\" }");
  EXPECT_EQ(debug_text(LoginRequest{"u", ""}), "LoginRequest { username: \"u\", password: \"***\" }");
  // A password holding a newline and a quote still leaves no trace of its content in the text.
  const std::string text = debug_text(LoginRequest{"u", "hunter2\n\"x"});
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(ClientV1Debug, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"a b", "\"a b\""},
      {"\u00a0", "\"\\u{a0}\""},      // no-break space (Zs)
      {"\u3000", "\"\\u{3000}\""},    // ideographic space (Zs)
      {"\u00ad", "\"\\u{ad}\""},      // soft hyphen (Cf)
      {"\u200b", "\"\\u{200b}\""},    // zero width space (Cf)
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\ue000", "\"\\u{e000}\""},    // private use (Co)
      {"\u0378", "\"\\u{378}\""},     // unassigned (Cn)
      {"\U0010ffff", "\"\\u{10ffff}\""},
      {"\u00e9t\u00e9 \u65e5\u672c \U0001f600", "\"\u00e9t\u00e9 \u65e5\u672c \U0001f600\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // not UTF-8: replacement character
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // Each escaped form is checked inside the `server_id` field of a full ConnectVpnRequest text.
    EXPECT_EQ(debug_text(ConnectVpnRequest{in}), "ConnectVpnRequest { server_id: " + out + " }");
  }
}

}  // namespace
}  // namespace qorvane::proto::client_v1_tests
