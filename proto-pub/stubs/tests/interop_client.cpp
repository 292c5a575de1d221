// Calls every method of the five remote services on a server given by its
// Unix socket (the Python test server) and checks the answers. Exit code 0
// when all checks pass.
//
//   stubs_interop_client SOCKET_PATH

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/auth_service.hpp"
#include "qorvane/stubs/disco_service.hpp"
#include "qorvane/stubs/gateway_service.hpp"
#include "qorvane/stubs/info_service.hpp"
#include "qorvane/stubs/pay_service.hpp"

namespace asio = boost::asio;
using namespace qorvane;

namespace {

// Counted by check and read by main after the event loop ends to pick the exit code.
int failures = 0;

// One line per check: passes go to stdout, failures to stderr.
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  } else {
    std::printf("ok: %s\n", what.c_str());
  }
}

// "OK", or the status code's name and message, appended to each check's label.
template <class M>
std::string describe(const rpc::UnaryResult<M>& r) {
  if (r.ok()) return "OK";
  return std::string(rpc::code_name(r.error().code())) + " " + r.error().message();
}

template <class M>
rpc::Request<M> with_bearer(M message) {
  // The message first, two empty members, then the bearer token appended to the metadata.
  rpc::Request<M> r{std::move(message), {}, {}};
  r.metadata.append("authorization", "Bearer tok");
  return r;
}

// Checks run in sequence on one channel shared by the five clients; only the calls spawned at the
// end overlap.
asio::awaitable<void> run(std::string socket) {
  auto ex = co_await asio::this_coro::executor;
  rpc::Channel channel(ex, rpc::unix_connector(socket));
  auth::v1::AuthServiceClient auth(channel);
  disco::v1::DiscoServiceClient disco(channel);
  gateway::v1::GatewayServiceClient gateway(channel);
  info::v1::InfoServiceClient info(channel);
  pay::v1::PayServiceClient pay(channel);

  // Login: a challenge, tokens, and a status whose message needs percent-encoding.
  auth::v1::LoginRequest first{"", "pow", "pw", "", 1};
  auto challenge = co_await auth.login(first);
  // challenge() yields null when the answer is not a challenge; testing ok() first keeps a failed
  // call from being read.
  const auth::v1::AuthChallenge* ch = challenge.ok() ? challenge.value().message.challenge() : nullptr;
  check(ch != nullptr && ch->session_id == "s1" && ch->pow && ch->pow->challenge == "abc" && ch->pow->difficulty == 2,
        "login answers a proof-of-work challenge: " + describe(challenge));
  // Reuses the session id "s1" that the challenge gave.
  auth::v1::LoginRequest second{"s1", "ok", "pw", "17", 1};
  auto tokens = co_await auth.login(second);
  const auth::v1::AuthTokens* t = tokens.ok() ? tokens.value().message.tokens() : nullptr;
  // A negative refresh_expires_at must survive the round trip.
  check(t != nullptr && t->access_token == "at" && t->refresh_expires_at == -5,
        "login answers tokens: " + describe(tokens));
  auth::v1::LoginRequest wrong{"", "nobody", "pw", "", 1};
  auto refused = co_await auth.login(wrong);
  // The refusal's message holds UTF-8, a percent sign, a newline and quotes, all of which must
  // come back byte for byte.
  check(!refused.ok() && refused.error().code() == rpc::Code::Unauthenticated &&
            refused.error().message() == "bad credentials: na\xc3\xafve 100%\n\"quoted\"",
        "login refusal keeps its message: " + describe(refused));

  auth::v1::RefreshRequest refresh_req{"r1", 1};
  auto refreshed = co_await auth.refresh(refresh_req);
  check(refreshed.ok() && refreshed.value().message.tokens &&
            refreshed.value().message.tokens->user_info.at("plan") == "pro",
        "refresh answers tokens with user information: " + describe(refreshed));
  auth::v1::RefreshRequest stale{"old", 1};
  auto not_found = co_await auth.refresh(stale);
  check(!not_found.ok() && not_found.error().code() == rpc::Code::NotFound,
        "refresh of an unknown token: " + describe(not_found));

  disco::v1::ListGatewaysRequest list_req{"eu", 50};
  auto list = co_await disco.list_gateways(list_req);
  check(list.ok() && list.value().message.gateways.size() == 2 && list.value().message.gateways[0].region == "eu" &&
            list.value().message.gateways[1].capacity == 50,
        "list_gateways: " + describe(list));
  disco::v1::ListGatewaysRequest big_req{"big", 0};
  auto big = co_await disco.list_gateways(big_req);
  check(big.ok() && !big.value().message.gateways.empty(), "a response just under 4 MiB: " + describe(big));
  disco::v1::ListGatewaysRequest huge_req{"huge", 0};
  auto huge = co_await disco.list_gateways(huge_req);
  // A response over the 4 MiB default limit fails with OutOfRange rather than being returned.
  check(!huge.ok() && huge.error().code() == rpc::Code::OutOfRange, "a response over 4 MiB: " + describe(huge));

  gateway::v1::ConnectVpnRequest connect_req{std::vector<std::uint8_t>(32, 7)};
  // with_bearer takes a copy, so connect_req is reused below without the token.
  auto connect_auth = with_bearer(connect_req);
  auto connected = co_await gateway.connect_vpn(std::move(connect_auth));
  // The expected port is above 65535, so the field must carry more than 16 bits.
  check(connected.ok() && connected.value().message.wg_config &&
            connected.value().message.wg_config->address == std::vector<std::uint8_t>{10, 0, 0, 2} &&
            connected.value().message.wg_config->endpoint_port == 65536 + 51820,
        "connect_vpn with the bearer token: " + describe(connected));
  auto unauthorised = co_await gateway.connect_vpn(connect_req);
  check(!unauthorised.ok() && unauthorised.error().code() == rpc::Code::Unauthenticated,
        "connect_vpn without the bearer token: " + describe(unauthorised));

  gateway::v1::GetMyIpRequest ip_req;
  auto ip = co_await gateway.get_my_ip(ip_req);
  // Metadata the server sends with its initial headers and with its trailers both end up in the
  // result's metadata.
  check(ip.ok() && ip.value().message.ip == "203.0.113.9" && ip.value().metadata.get("x-initial") == "i1" &&
            ip.value().metadata.get("x-trailer") == "t1",
        "get_my_ip with initial and trailing metadata: " + describe(ip));

  info::v1::GetProfileRequest profile_req;
  auto profile_auth = with_bearer(profile_req);
  auto profile = co_await info.get_profile(std::move(profile_auth));
  check(profile.ok() && profile.value().message.profile && profile.value().message.profile->email == "u@example.com",
        "get_profile: " + describe(profile));

  pay::v1::GetActiveSubscriptionRequest sub_req;
  auto sub_auth = with_bearer(sub_req);
  auto sub = co_await pay.get_active_subscription(std::move(sub_auth));
  check(sub.ok() && sub.value().message.has_subscription && sub.value().message.current_period_end == -1 &&
            sub.value().message.variant_name == "Pro",
        "get_active_subscription: " + describe(sub));

  // Many concurrent calls on the one connection of the channel.
  constexpr int kCalls = 100;
  // Only main's thread runs ioc, so the spawned coroutines update these counters one at a time.
  int done = 0;
  int good = 0;
  for (int i = 0; i < kCalls; ++i) {
    // A lambda coroutine taking parameters instead of captures, since the temporary lambda is gone
    // before the coroutine ends; each call gets its own copy of the client.
    asio::co_spawn(
        ex,
        [](gateway::v1::GatewayServiceClient g, int& d, int& ok) -> asio::awaitable<void> {
          gateway::v1::GetMyIpRequest req;
          auto r = co_await g.get_my_ip(req);
          if (r.ok() && r.value().message.ip == "203.0.113.9") ++ok;
          ++d;
        }(gateway, done, good),
        asio::detached);
  }
  asio::steady_timer timer(ex);
  // Polls every 10 ms for up to 1000 rounds, about 10 seconds, until every call has finished.
  for (int i = 0; i < 1000 && done < kCalls; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A call still pending when the wait ends counts as not answered.
  check(good == kCalls, "concurrent calls answered: " + std::to_string(good) + "/" + std::to_string(kCalls));
  channel.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    // Exit code 2 for wrong usage, apart from 1 for failed checks.
    return 2;
  }
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, run(argv[1]), asio::use_future);
  ioc.run();
  // get rethrows any exception that escaped run, so such an error ends the program instead of
  // passing.
  fut.get();
  return failures == 0 ? 0 : 1;
}
