// Fuzz target of the message decoder: the input is decoded as every message
// type of the six packages; whatever decodes is encoded again, and that
// encoding must have the announced length and decode to the same message.
// Failures must produce their text; logged messages their debug text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/proto/info_v1.hpp"
#include "qorvane/proto/pay_v1.hpp"

namespace {

using namespace qorvane;

// Prints the broken property and aborts, which the fuzzing engine reports as a crash on this
// input.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

// A failed decode only has to carry a failure text. A success must encode to exactly encoded_len
// bytes and decode again to a value equal to the first by the records' defaulted operator==.
// Logged messages must also give a non-empty debug text.
template <class M>
void round_trip(std::span<const std::uint8_t> input) {
  auto first = proto::decode<M>(input);
  if (!first.ok()) {
    if (first.error().text().empty()) fault("empty failure text");
    return;
  }
  proto::Buffer bytes;
  proto::encode(*first, bytes);
  if (bytes.size() != proto::encoded_len(*first)) fault("encoded_len differs from the encoding");
  auto second = proto::decode<M>(bytes);
  if (!second.ok()) fault("an encoding does not decode");
  if (!(*second == *first)) fault("decode(encode(x)) differs from x");
  // if constexpr keeps the debug_text call out of types that are not logged messages, so those
  // types still compile.
  if constexpr (proto::LoggedMessage<M>) {
    if (proto::debug_text(*first).empty()) fault("empty debug text");
  }
}

// The fold over the comma operator runs round_trip for each listed type, left to right, on the
// same input.
template <class... M>
void round_trip_all(std::span<const std::uint8_t> input) {
  (round_trip<M>(input), ...);
}

}  // namespace

// This is the libFuzzer entry point; it returns 0 for every input, because a failed check ends the
// process instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  namespace c = client::v1;
  namespace a = auth::v1;
  namespace g = gateway::v1;
  namespace d = disco::v1;
  namespace i = info::v1;
  namespace p = pay::v1;
  // Each message record declared in the six package headers appears in one of these lists; a new
  // record has to be added here to be fuzzed.
  round_trip_all<c::ConnectionStatus, c::Server, c::StatusRequest, c::StatusResponse, c::LoginRequest,
                 c::LoginResponse, c::LogoutRequest, c::LogoutResponse, c::GetAuthStatusRequest,
                 c::GetAuthStatusResponse, c::GetAccountInfoRequest, c::GetAccountInfoResponse,
                 c::GetKillSwitchStatusRequest, c::GetKillSwitchStatusResponse, c::ListServersRequest,
                 c::ListServersResponse, c::ConnectVpnRequest, c::ConnectVpnResponse, c::DisconnectVpnRequest,
                 c::DisconnectVpnResponse, c::SetKillSwitchRequest, c::SetKillSwitchResponse>(input);
  round_trip_all<a::LoginRequest, a::AuthTokens, a::PowChallenge, a::MfaChallenge, a::AuthChallenge,
                 a::LoginResponse, a::RefreshRequest, a::RefreshResponse>(input);
  round_trip_all<g::ConnectVpnRequest, g::WireGuardConfig, g::ConnectVpnResponse, g::GetMyIpRequest,
                 g::GetMyIpResponse>(input);
  round_trip_all<d::ListGatewaysRequest, d::GatewaySummary, d::ListGatewaysResponse>(input);
  round_trip_all<i::GetProfileRequest, i::Profile, i::GetProfileResponse>(input);
  round_trip_all<p::GetActiveSubscriptionRequest, p::GetActiveSubscriptionResponse>(input);
  return 0;
}
