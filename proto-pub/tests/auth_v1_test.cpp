// Wire form and decode failures of the authentication messages: the oneof,
// maps and repeated strings.

#include <gtest/gtest.h>

#include <string>

#include "decode_checks.hpp"
#include "qorvane/proto/auth_v1.hpp"

namespace qorvane::proto::auth_v1_tests {
namespace {

using namespace qorvane::auth::v1;
using testing::decode_failure;
using testing::decode_hex;
using testing::encode_hex;
using testing::failure;
using testing::decoded;



TEST(AuthV1Encode, Requests) {
  // The first request of a sign-in: no session, no nonce.
  EXPECT_EQ(encode_hex(LoginRequest{"", "u", "p", "", 1}), "12 01 75 1A 01 70 28 01");
  EXPECT_EQ(encode_hex(LoginRequest{"s", "u", "p", "42", 1}),
            "0A 01 73 12 01 75 1A 01 70 22 02 34 32 28 01");
  EXPECT_EQ(encode_hex(RefreshRequest{"rt", 1}), "0A 02 72 74 10 01");
  EXPECT_EQ(encode_hex(RefreshRequest{}), "");
}

TEST(AuthV1Encode, OneofMapsAndLists) {
  EXPECT_EQ(encode_hex(LoginResponse{}), "");
  // A present case is written even when it is empty.
  EXPECT_EQ(encode_hex(LoginResponse{AuthChallenge{}}), "12 00");
  EXPECT_EQ(encode_hex(LoginResponse{AuthTokens{"a", "", 0, 0, {}}}), "0A 03 0A 01 61");
  EXPECT_EQ(encode_hex(LoginResponse{AuthChallenge{"s", PowChallenge{"c", 3, ""}, std::nullopt}}),
            "12 0A 0A 01 73 12 05 0A 01 63 10 03");
  // Map entries in key order; an empty key or value is left out of its entry.
  AuthTokens tokens;
  tokens.user_info = {{"b", "2"}, {"a", "1"}, {"", "v"}, {"k", ""}};
  EXPECT_EQ(encode_hex(tokens), "2A 03 12 01 76 2A 06 0A 01 61 12 01 31 2A 06 0A 01 62 12 01 32 2A 03 0A 01 6B");
  // Every element of a repeated string is written, an empty one too.
  EXPECT_EQ(encode_hex(MfaChallenge{{"a", ""}, {}}), "0A 01 61 0A 00");
  EXPECT_EQ(encode_hex(RefreshResponse{AuthTokens{}}), "0A 00");
}

TEST(AuthV1Decode, OneofLastCaseWinsSameCaseMerges) {
  // tokens, then challenge: the challenge alone.
  auto m = decoded<LoginResponse>("0A 04 0A 02 74 6B 12 04 0A 02 73 31");
  ASSERT_NE(m.challenge(), nullptr);
  EXPECT_EQ(*m.challenge(), (AuthChallenge{"s1", std::nullopt, std::nullopt}));
  EXPECT_EQ(m.tokens(), nullptr);

  // challenge, then tokens: the tokens alone, from fresh defaults.
  m = decoded<LoginResponse>("12 04 0A 02 73 31 0A 04 12 02 72 74");
  ASSERT_NE(m.tokens(), nullptr);
  EXPECT_EQ(*m.tokens(), (AuthTokens{"", "rt", 0, 0, {}}));

  // Two challenges merge; the later session wins, the earlier pow stays.
  m = decoded<LoginResponse>("12 08 0A 02 73 31 12 02 10 04 12 04 0A 02 73 32");
  ASSERT_NE(m.challenge(), nullptr);
  EXPECT_EQ(*m.challenge(), (AuthChallenge{"s2", PowChallenge{"", 4, ""}, std::nullopt}));

  // Two tokens entries merge.
  m = decoded<LoginResponse>("0A 03 0A 01 61 0A 03 12 01 62");
  ASSERT_NE(m.tokens(), nullptr);
  EXPECT_EQ(*m.tokens(), (AuthTokens{"a", "b", 0, 0, {}}));

  // Neither case.
  EXPECT_EQ(decoded<LoginResponse>("").result.index(), 0u);
  EXPECT_EQ(decoded<LoginResponse>("18 01").result.index(), 0u);
}

TEST(AuthV1Decode, NestedChallenges) {
  EXPECT_FALSE(decoded<AuthChallenge>("0A 01 73").pow.has_value());
  EXPECT_EQ(decoded<PowChallenge>("10 83 80 80 80 10").difficulty, 3u);
  // pow twice merges into the first.
  EXPECT_EQ(decoded<AuthChallenge>("12 03 0A 01 63 12 02 10 05 12 03 1A 01 68").pow,
            (PowChallenge{"c", 5, "h"}));
  EXPECT_EQ(decoded<AuthChallenge>("1A 00").mfa, MfaChallenge{});
  EXPECT_FALSE(decoded<RefreshResponse>("").tokens.has_value());
  EXPECT_FALSE(decoded<RefreshResponse>("10 01").tokens.has_value());
}

TEST(AuthV1Decode, MapEntries) {
  // A later entry of the same key wins.
  EXPECT_EQ(decoded<AuthTokens>("2A 06 0A 01 6B 12 01 31 2A 06 0A 01 6B 12 01 32").user_info,
            (std::map<std::string, std::string>{{"k", "2"}}));
  // Missing key or value is the empty string.
  EXPECT_EQ(decoded<AuthTokens>("2A 03 12 01 76").user_info, (std::map<std::string, std::string>{{"", "v"}}));
  EXPECT_EQ(decoded<AuthTokens>("2A 03 0A 01 6B").user_info, (std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(decoded<AuthTokens>("2A 00").user_info, (std::map<std::string, std::string>{{"", ""}}));
  // Value before key; repeated key inside one entry keeps the last; other fields skipped.
  EXPECT_EQ(decoded<AuthTokens>("2A 0D 12 01 76 0A 01 61 0A 01 6B 18 01 23 24").user_info,
            (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(decoded<MfaChallenge>("12 06 0A 01 61 12 01 62 12 06 0A 01 63 12 01 64").data,
            (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));
}

TEST(AuthV1Decode, RepeatedStringsAppend) {
  EXPECT_EQ(decoded<MfaChallenge>("0A 01 61 0A 00 12 00 0A 01 62").methods,
            (std::vector<std::string>{"a", "", "b"}));
}

TEST(AuthV1Decode, RoundTrips) {
  const LoginResponse tokens{AuthTokens{"at", "rt", -1, 1700000000, {{"plan", "pro"}, {"id", "7"}}}};
  EXPECT_EQ(decoded<LoginResponse>(encode_hex(tokens)), tokens);
  const LoginResponse challenge{AuthChallenge{"sid", PowChallenge{"abc", 4294967295u, "h"},
                                              MfaChallenge{{"totp", "sms"}, {{"x", "y"}}}}};
  EXPECT_EQ(decoded<LoginResponse>(encode_hex(challenge)), challenge);
  const LoginRequest request{"s", "user@example.com", "p\u00e4ss", "123", 4294967295u};
  EXPECT_EQ(decoded<LoginRequest>(encode_hex(request)), request);
}

TEST(AuthV1Decode, Failures) {
  const std::pair<const char*, const char*> refresh[] = {
      // A map entry's failure is reported at the map field's level.
      {"0A 05 2A 03 0A 01 FF",
       "AuthTokens.user_info: RefreshResponse.tokens: invalid string value: data is not UTF-8 encoded"},
      {"0A 05 2A 03 12 01 FF",
       "AuthTokens.user_info: RefreshResponse.tokens: invalid string value: data is not UTF-8 encoded"},
      {"0A 04 2A 02 08 01",
       "AuthTokens.user_info: RefreshResponse.tokens: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 04 2A 02 00 01", "AuthTokens.user_info: RefreshResponse.tokens: invalid tag value: 0"},
      {"0A 04 2A 05 0A 01", "AuthTokens.user_info: RefreshResponse.tokens: buffer underflow"},
      {"0A 05 2A 01 0A 01 61", "AuthTokens.user_info: RefreshResponse.tokens: delimited length exceeded"},
      {"0A 02 28 01", "AuthTokens.user_info: RefreshResponse.tokens: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 03 1A 01 FF", "AuthTokens.access_expires_at: RefreshResponse.tokens: invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const auto& [hex, text] : refresh) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(decode_failure<RefreshResponse>(hex), failure(text));
  }
  // The oneof reports its own name.
  const std::pair<const char*, const char*> login[] = {
      {"08 01", "LoginResponse.result: invalid wire type: Varint (expected LengthDelimited)"},
      {"12 03 0A 01 FF",
       "AuthChallenge.session_id: LoginResponse.result: invalid string value: data is not UTF-8 encoded"},
      {"0A 03 0A 01 FF",
       "AuthTokens.access_token: LoginResponse.result: invalid string value: data is not UTF-8 encoded"},
      {"12 05 12 03 0A 01 FF",
       "PowChallenge.challenge: AuthChallenge.pow: LoginResponse.result: invalid string value: data is not "
       "UTF-8 encoded"},
      {"12 05 1A 03 0A 01 FF",
       "MfaChallenge.methods: AuthChallenge.mfa: LoginResponse.result: invalid string value: data is not "
       "UTF-8 encoded"},
      {"12 06 1A 04 12 02 08 01",
       "MfaChallenge.data: AuthChallenge.mfa: LoginResponse.result: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"12 05", "LoginResponse.result: buffer underflow"},
      // The same failure after a valid case of the other kind.
      {"0A 00 12 01 00", "LoginResponse.result: invalid tag value: 0"},
  };
  for (const auto& [hex, text] : login) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(decode_failure<LoginResponse>(hex), failure(text));
  }
}

}  // namespace
}  // namespace qorvane::proto::auth_v1_tests
