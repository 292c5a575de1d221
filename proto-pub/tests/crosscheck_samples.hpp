/*
 * Builds the fixed list of named sample messages that the cross-check tool emits and checks. Each
 * Sample pairs an id with two closures: one encodes a captured message, and the other decodes
 * bytes as that message's type and compares the result with it. samples() builds one message after
 * another, using byte_run for byte fields and integer limits for edge values, and returns them in
 * a fixed order. The check side finds a sample by its id, so each id has to be unique.
 */
#pragma once
// Sample messages of all six packages for the cross-check against an
// independent decoder (crosscheck.py builds the same samples on its side).
// Every field of every message is set in some sample, with edge values.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/proto/info_v1.hpp"
#include "qorvane/proto/pay_v1.hpp"

namespace qorvane::proto::crosscheck {

// One named message. id is the key the check side matches input lines against, and encode returns
// a new buffer holding our encoding on each call.
struct Sample {
  std::string id;
  std::function<Buffer()> encode;
  // Decodes `bytes` as the sample's type: "" when it equals the sample,
  // else what went wrong.
  std::function<std::string(const Buffer&)> check;
};

// Both lambdas capture m by value, so a Sample stays usable after the caller's message is gone. M
// needs a free encode(m, out), decode<M> and operator==.
template <class M>
Sample sample(std::string id, M m) {
  Sample s;
  s.id = std::move(id);
  s.encode = [m] {
    Buffer out;
    encode(m, out);
    return out;
  };
  // A decode error gives the decoder's own text, and a successful decode that compares unequal
  // gives a fixed text. Only an exact match gives the empty string that counts as success.
  s.check = [m](const Buffer& bytes) -> std::string {
    auto r = decode<M>(bytes);
    if (!r.ok()) return r.error().text();
    if (!(*r == m)) return "decoded message differs";
    return {};
  };
  return s;
}

// Counts up from first, and the uint8_t cast wraps past 0xFF. For example, byte_run(0xE0, 32)
// gives E0 through FF, and byte_run(0, 32) gives 00 through 1F, including a zero byte.
inline Bytes byte_run(std::uint8_t first, std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(first + i));
  return b;
}

inline std::vector<Sample> samples() {
  namespace c = qorvane::client::v1;
  namespace a = qorvane::auth::v1;
  namespace g = qorvane::gateway::v1;
  namespace d = qorvane::disco::v1;
  namespace i = qorvane::info::v1;
  namespace p = qorvane::pay::v1;
  // The extremes of the integer field types, so each such field is also exercised at its longest
  // encoding.
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();

  // The order of the pushes below is the order in which emit prints the samples.
  std::vector<Sample> out;
  out.push_back(sample("client.StatusRequest", c::StatusRequest{}));
  out.push_back(sample("client.StatusResponse",
                       c::StatusResponse{true, "0.2.0", -1,
                                         c::ConnectionStatus{c::ConnectionState::Connected, "gw-1", "10.0.0.2",
                                                             "203.0.113.7"}}));
  // Every scalar is at its default, together with a default-built ConnectionStatus.
  out.push_back(sample("client.StatusResponse.empty_connection",
                       c::StatusResponse{false, "", 0, c::ConnectionStatus{}}));
  // A state of -1 lies outside the named enumerators, and the text holds two-, three- and
  // four-byte UTF-8 characters, next to an empty string.
  out.push_back(sample("client.ConnectionStatus",
                       c::ConnectionStatus{static_cast<c::ConnectionState>(-1), "\u00fcn\u00ef\u20ac\U0001F600",
                                           "", "x"}));
  // The quote and the backslash in the password are characters that text forms have to escape.
  out.push_back(sample("client.LoginRequest", c::LoginRequest{"user@example.com", "p\"ss\\w0rd"}));
  out.push_back(sample("client.LoginResponse", c::LoginResponse{1700000000, i64min}));
  out.push_back(sample("client.LogoutResponse", c::LogoutResponse{}));
  out.push_back(sample("client.GetAuthStatusResponse", c::GetAuthStatusResponse{true, "ana", i64max, 2}));
  out.push_back(sample("client.GetAccountInfoResponse",
                       c::GetAccountInfoResponse{"a@example.com", "A B", "Pro", "active", 1735689600, true}));
  out.push_back(sample("client.GetKillSwitchStatusResponse", c::GetKillSwitchStatusResponse{true, true}));
  out.push_back(sample("client.ListServersRequest", c::ListServersRequest{"eu-west"}));
  // The middle server is default-built, so an element with no set fields still has to keep its
  // place in the list.
  out.push_back(sample("client.ListServersResponse",
                       c::ListServersResponse{{c::Server{"de-1", "eu", "online", u32max, "https://de-1.example.net"},
                                               c::Server{},
                                               c::Server{"us-1", "us", "busy", 128, ""}}}));
  out.push_back(sample("client.ConnectVpnRequest", c::ConnectVpnRequest{"https://10.1.2.3:8443"}));
  out.push_back(sample("client.ConnectVpnResponse", c::ConnectVpnResponse{"de-1", "10.8.0.2", "198.51.100.9"}));
  out.push_back(sample("client.SetKillSwitchRequest", c::SetKillSwitchRequest{false, true}));
  out.push_back(sample("client.SetKillSwitchResponse", c::SetKillSwitchResponse{true, false}));

  // The non-ASCII character in the password gives the decoder's UTF-8 check a two-byte sequence to
  // accept.
  out.push_back(sample("auth.LoginRequest", a::LoginRequest{"sid-1", "ana", "s3cr\u00e9t", "123456", u32max}));
  // This sample and the two after it cover both kinds of content LoginResponse is built from:
  // tokens here, and challenges with and without content below.
  out.push_back(sample("auth.LoginResponse.tokens",
                       a::LoginResponse{a::AuthTokens{"at", "rt", i64max, -1,
                                                      {{"plan", "pro"}, {"id", "7"}, {"\u00fc", "\u00df"}}}}));
  out.push_back(sample("auth.LoginResponse.challenge",
                       a::LoginResponse{a::AuthChallenge{"sid-2", a::PowChallenge{"chal", 20, "sha256"},
                                                         a::MfaChallenge{{"totp", "sms"}, {{"a", "b"}}}}}));
  out.push_back(sample("auth.LoginResponse.empty_challenge", a::LoginResponse{a::AuthChallenge{}}));
  out.push_back(sample("auth.RefreshRequest", a::RefreshRequest{"rt", 1}));
  // An empty access token, i64min and an empty map, next to the filled tokens above.
  out.push_back(sample("auth.RefreshResponse", a::RefreshResponse{a::AuthTokens{"", "r", i64min, 0, {}}}));

  // 32 key bytes 00 through 1F, including a zero byte.
  out.push_back(sample("gateway.ConnectVpnRequest", g::ConnectVpnRequest{byte_run(0, 32)}));
  // A four-byte address, a 32-byte key E0 through FF, and port 51820, which needs a three-byte
  // varint.
  out.push_back(sample("gateway.ConnectVpnResponse",
                       g::ConnectVpnResponse{g::WireGuardConfig{{10, 8, 0, 2}, byte_run(0xE0, 32), "vpn.example.net",
                                                                51820}}));
  out.push_back(sample("gateway.GetMyIpResponse", g::GetMyIpResponse{"198.51.100.1"}));

  out.push_back(sample("disco.ListGatewaysRequest", d::ListGatewaysRequest{"us", 50}));
  // The second summary leaves every string empty and puts capacity at its largest value.
  out.push_back(sample("disco.ListGatewaysResponse",
                       d::ListGatewaysResponse{{d::GatewaySummary{"de-1", "eu", 7, "online", "https://de-1"},
                                                d::GatewaySummary{"x", "", u32max, "", ""}}}));

  // Preferences text that holds quotes and braces.
  out.push_back(sample("info.GetProfileResponse",
                       i::GetProfileResponse{i::Profile{"a@example.com", "Ana", "{\"theme\":\"dark\"}"}}));

  // A period end of -1, which encodes as the ten-byte form of a negative varint.
  out.push_back(sample("pay.GetActiveSubscriptionResponse",
                       p::GetActiveSubscriptionResponse{true, "sub-1", "var-2", "stripe", "active", -1, true,
                                                        "Pro yearly"}));
  return out;
}

}  // namespace qorvane::proto::crosscheck
