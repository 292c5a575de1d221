// The remote calls against the stand-in provider: which status becomes which
// ApiError, the bearer metadata, credentials refused without TLS, the
// sign-in exchange and its odd replies.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "api/api_error.hpp"
#include "api/gateway_connect.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api {
namespace {

using test::api_error;
using test::AsyncRunner;
using test::ProviderEnv;
using testing::Script;


// Each test gets its own provider environment, a runner that drives the asynchronous calls to
// completion, and a one-thread pool for the proof-of-work search.
class CallsTest : public ::testing::Test {
 protected:
  // Opens a new client each time it is called. A failure is thrown as runtime_error carrying the
  // error's full chain text, so the test stops with the cause.
  GatewayClient connect() {
    auto client = runner.run(connect_with_fallback(env.settings));
    if (!client) throw std::runtime_error(client.error().chain_text());
    return std::move(client).value();
  }
  // Signs the demo user in and returns an access token.
  std::string access_token() {
    // Opens its own client for the sign-in instead of reusing the test's client, and passes the
    // fixture's solver because login needs a proof of work.
    auto tokens = runner.run(connect().login("demo@example.net", "demo-password", solver()));
    if (!tokens) throw std::runtime_error(tokens.error().chain_text());
    return tokens->access_token;
  }

  // The proof-of-work search runs on `search`, joined before the runner goes.
  PowSolver solver() { return pow_solver_on(search); }

  ProviderEnv env;
  AsyncRunner runner;
  boost::asio::thread_pool search{1};
};

// The same code maps to different results depending on the call. For example, Unauthenticated on
// Refresh asks to log in again, on the three bearer calls it asks for a token refresh, and on
// GetMyIp, ListGateways and Login it is a plain Request error.
TEST_F(CallsTest, StatusCodesBecomeTheirApiErrorKinds) {
  GatewayClient client = connect();
  const std::string token = access_token();
  using Kind = ApiError::Kind;
  struct Case {
    const char* method;
    rpc::Code code;
    Kind kind;
    std::optional<AuthAction> action;
  };
  // NotFound is an Auth error only on Refresh; on ConnectVpn it stays a Request error.
  const Case cases[] = {
      {"Refresh", rpc::Code::NotFound, Kind::Auth, AuthAction::LoginAgain},
      {"Refresh", rpc::Code::Unauthenticated, Kind::Auth, AuthAction::LoginAgain},
      {"Refresh", rpc::Code::PermissionDenied, Kind::Request, std::nullopt},
      {"Refresh", rpc::Code::Unavailable, Kind::Request, std::nullopt},
      {"ConnectVpn", rpc::Code::Unauthenticated, Kind::Auth, AuthAction::RefreshAccessToken},
      {"ConnectVpn", rpc::Code::NotFound, Kind::Request, std::nullopt},
      {"GetProfile", rpc::Code::Unauthenticated, Kind::Auth, AuthAction::RefreshAccessToken},
      {"GetProfile", rpc::Code::PermissionDenied, Kind::Request, std::nullopt},
      {"GetActiveSubscription", rpc::Code::Unauthenticated, Kind::Auth, AuthAction::RefreshAccessToken},
      {"GetMyIp", rpc::Code::Unauthenticated, Kind::Request, std::nullopt},
      {"ListGateways", rpc::Code::Unauthenticated, Kind::Request, std::nullopt},
      {"Login", rpc::Code::Unauthenticated, Kind::Request, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    SCOPED_TRACE(static_cast<int>(c.code));
    // The provider is told to answer the named method with the case's status, whose message is
    // "scripted".
    env.provider->script(c.method, Script{rpc::Status(c.code, "scripted"), {}, false, 1});
    std::optional<common::Error> error;
    const std::string method = c.method;
    if (method == "Refresh") {
      // Every case expects its call to fail, and .error() takes that failure for the checks below.
      error = runner.run(client.refresh_token("rt")).error();
    } else if (method == "ConnectVpn") {
      gateway::v1::ConnectVpnRequest request;
      // WireGuard public keys are 32 bytes, so the request carries a key of the normal size.
      request.public_key.assign(32, 1);
      error = runner.run(client.connect_vpn(request, token)).error();
    } else if (method == "GetProfile") {
      error = runner.run(client.get_profile(token)).error();
    } else if (method == "GetActiveSubscription") {
      error = runner.run(client.get_active_subscription(token)).error();
    } else if (method == "GetMyIp") {
      error = runner.run(client.get_my_ip()).error();
    } else if (method == "ListGateways") {
      error = runner.run(client.list_gateways(std::nullopt, std::nullopt)).error();
    } else {
      error = runner.run(client.login("demo@example.net", "demo-password", solver())).error();
    }
    // The provider's status must reach the ApiError unchanged, with its code and its message.
    const ApiError& e = api_error(*error);
    EXPECT_EQ(e.kind(), c.kind);
    ASSERT_NE(e.status(), nullptr);
    EXPECT_EQ(e.status()->code(), c.code);
    EXPECT_EQ(e.status()->message(), "scripted");
    // Only the Auth cases name an action; for the Request cases the action is not checked.
    if (c.action) {
      EXPECT_EQ(e.action(), *c.action);
    }
    // The outer error's message must be the ApiError's own text, not a wrapped form of it.
    EXPECT_EQ(error->message(), e.text());
  }
}

// Checks the exact text each ApiError constructor produces. The code part is the rpc code's
// standard description, and the message part appears only when the status message is not empty, as
// in the first case. Each error must also still be found, with the same text, after an outer
// context is added.
TEST(ApiErrorText, FormsOfEachVariant) {
  struct Case {
    ApiError error;
    std::string text;
  };
  const Case cases[] = {
      {ApiError::auth("refresh token", AuthAction::LoginAgain, rpc::Status(rpc::Code::NotFound, "")),
       "refresh token request requires login again: code: 'Some requested entity was not found'"},
      {ApiError::request("refresh token", rpc::Status(rpc::Code::PermissionDenied, "no")),
       "refresh token request failed: code: 'The caller does not have permission to execute the specified "
       "operation', message: \"no\""},
      {ApiError::request("get_my_ip", rpc::Status(rpc::Code::Internal, "Missing response message.")),
       "get_my_ip request failed: code: 'Internal error', message: \"Missing response message.\""},
      {ApiError::invalid_response("refresh token", "missing tokens in response"),
       "refresh token response was invalid: missing tokens in response"},
      {ApiError::prepare_request("connect_vpn", common::Error("invalid authorization metadata")),
       "failed to prepare connect_vpn request: invalid authorization metadata"},
      {ApiError::connect(common::Error("cause").context("Failed to connect to gateway")),
       "failed to connect to gateway: Failed to connect to gateway"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Wrapping the error with "outer" must not hide the ApiError from find.
    common::Error chained = c.error.to_error().context("outer");
    ASSERT_NE(chained.find<ApiError>(), nullptr);
    EXPECT_EQ(chained.find<ApiError>()->text(), c.text);
  }
  // AuthError values turn into errors with fixed messages, and find<AuthError> returns the value
  // again through a context layer.
  EXPECT_EQ(to_error(AuthError::LoginRequired).message(), "Refresh token expired, please login again");
  EXPECT_EQ(*to_error(AuthError::NotLoggedIn).context("x").find<AuthError>(), AuthError::NotLoggedIn);
}

// A token may contain tab and bytes of 0x80 and above. Line feed, carriage return, NUL, DEL (0x7f)
// and other bytes below 0x20 refuse the request.
TEST(AuthorizeRequest, ControlCharactersOtherThanTabAreRefused) {
  struct Case {
    std::string token;
    bool ok;
  };
  // The NUL case needs the length argument, because a plain literal would end the string at the
  // NUL.
  const Case cases[] = {
      {"abc", true}, {"a\tb", true}, {std::string("a\x80z"), true}, {"a\nb", false},
      {"a\rb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false}, {"\x1f", false},
  };
  for (const Case& c : cases) {
    auto r = authorize_request("connect_vpn", gateway::v1::ConnectVpnRequest{}, c.token);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      // An accepted token yields exactly one metadata entry, "authorization", with the value
      // "Bearer " followed by the token.
      EXPECT_EQ(r->metadata.size(), 1u);
      EXPECT_EQ(*r->metadata.get("authorization"), "Bearer " + c.token);
    } else {
      // Every refused token gives the same text, without saying which character caused it.
      EXPECT_EQ(r.error().message(), "failed to prepare connect_vpn request: invalid authorization metadata");
    }
  }
}

// Makes each call once with a valid token, then checks every request the provider received. All of
// them, including the Login from access_token, must have come over TLS, and only ConnectVpn,
// GetProfile and GetActiveSubscription may carry the authorization header.
TEST_F(CallsTest, BearerGoesOnlyWithTheThreeBearerCalls) {
  GatewayClient client = connect();
  const std::string token = access_token();
  gateway::v1::ConnectVpnRequest request;
  request.public_key.assign(32, 7);
  ASSERT_TRUE(runner.run(client.connect_vpn(request, token)).ok());
  auto profile = runner.run(client.get_profile(token));
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->profile->email, "demo@example.net");
  auto sub = runner.run(client.get_active_subscription(token));
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->has_subscription);
  auto ip = runner.run(client.get_my_ip());
  ASSERT_TRUE(ip.ok());
  // GetMyIp reports the address the request came from, which is loopback in this test.
  EXPECT_EQ(*ip, "127.0.0.1");
  ASSERT_TRUE(runner.run(client.list_gateways(std::nullopt, std::nullopt)).ok());

  // A token with a line feed is refused before anything is sent.
  const int before = env.provider->calls("ConnectVpn");
  auto bad = runner.run(client.connect_vpn(request, "tok\nen"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(api_error(bad.error()).kind(), ApiError::Kind::PrepareRequest);
  EXPECT_EQ(env.provider->calls("ConnectVpn"), before);

  // received() also lists the requests made over access_token's separate connection, so the Login
  // checked here is among them.
  for (const testing::ReceivedCall& call : env.provider->received()) {
    SCOPED_TRACE(call.path);
    EXPECT_TRUE(call.tls);
    const bool bearer = call.path.ends_with("/ConnectVpn") || call.path.ends_with("/GetProfile") ||
                        call.path.ends_with("/GetActiveSubscription");
    if (bearer) {
      EXPECT_EQ(call.metadata.get("authorization").value_or(""), "Bearer " + token);
    } else {
      EXPECT_FALSE(call.metadata.contains("authorization"));
    }
  }
}

// Uses a provider that serves plain connections without TLS. The calls without credentials
// succeed, each of the five calls with credentials is refused in the client as a PrepareRequest
// error mentioning "without TLS", and the provider sees only GetMyIp and ListGateways.
TEST(PlainCalls, CredentialsNeverTravelWithoutTls) {
  testing::TempDir dir;
  testing::ProviderOptions options = test::provider_options(dir);
  options.tls = false;
  testing::TestProvider provider(options);
  AsyncRunner runner;
  auto settings = test::gateway_settings({provider.address()}, provider.ca_path());
  auto client = runner.run(connect_with_fallback(settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();

  // Calls without credentials work on http.
  ASSERT_TRUE(runner.run(client->get_my_ip()).ok());
  // With the region filter set to "eu-west", this provider's data yields exactly two gateways.
  auto list = runner.run(client->list_gateways(std::string("eu-west"), std::nullopt));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->gateways.size(), 2u);

  gateway::v1::ConnectVpnRequest request;
  request.public_key.assign(32, 7);
  std::vector<common::Error> refused;
  // Login is called without a solver argument here; it is refused before any proof of work is
  // needed.
  refused.push_back(runner.run(client->login("demo@example.net", "demo-password")).error());
  refused.push_back(runner.run(client->refresh_token("rt_secret")).error());
  refused.push_back(runner.run(client->connect_vpn(request, "at_secret")).error());
  refused.push_back(runner.run(client->get_profile("at_secret")).error());
  refused.push_back(runner.run(client->get_active_subscription("at_secret")).error());
  for (const common::Error& e : refused) {
    SCOPED_TRACE(e.message());
    EXPECT_EQ(api_error(e).kind(), ApiError::Kind::PrepareRequest);
    EXPECT_NE(e.message().find("without TLS"), std::string::npos);
  }
  // None of the refused calls reached the provider, and neither accepted call carried the
  // authorization header.
  for (const testing::ReceivedCall& call : provider.received()) {
    EXPECT_TRUE(call.path.ends_with("/GetMyIp") || call.path.ends_with("/ListGateways")) << call.path;
    EXPECT_FALSE(call.metadata.contains("authorization"));
  }
}

// The unfiltered list must keep the provider's three gateways in the order given, and each
// gateway's public API address must be the provider's own. Adding a region and the numeric
// argument narrows the list to one gateway, and an unknown region gives an empty list rather than
// an error.
TEST_F(CallsTest, GatewayListKeepsTheProvidersOrderAndFilters) {
  GatewayClient client = connect();
  auto all = runner.run(client.list_gateways(std::nullopt, std::nullopt));
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const auto& g : all->gateways) ids.push_back(g.gateway_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"de-fra-1", "nl-ams-1", "us-nyc-1"}));
  EXPECT_EQ(all->gateways[0].public_api_address, env.provider->address());
  auto us = runner.run(client.list_gateways(std::string("us-east"), std::uint32_t{80}));
  ASSERT_TRUE(us.ok());
  ASSERT_EQ(us->gateways.size(), 1u);
  auto none = runner.run(client.list_gateways(std::string("nowhere"), std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->gateways.empty());
}

// A normal sign-in returns an access token and a refresh token that expires after it. Each
// provider quirk then makes login fail as InvalidResponse with its own text. The quirk is cleared
// afterwards so the difficulty checks below see normal replies.
TEST_F(CallsTest, SignInExchangeAndItsRefusedReplies) {
  GatewayClient client = connect();
  auto tokens = runner.run(client.login("demo@example.net", "demo-password", solver()));
  ASSERT_TRUE(tokens.ok()) << tokens.error().chain_text();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_GT(tokens->refresh_expires_at, tokens->access_expires_at);

  using testing::LoginQuirk;
  struct Case {
    LoginQuirk quirk;
    std::string text;
  };
  const Case cases[] = {
      {LoginQuirk::EmptyFirstReply, "login response was invalid: empty response"},
      {LoginQuirk::TokensOnFirstReply, "login response was invalid: unexpected tokens on first request"},
      {LoginQuirk::ChallengeWithoutPow, "login response was invalid: missing proof-of-work challenge"},
      {LoginQuirk::EmptySecondReply, "login response was invalid: empty response"},
      {LoginQuirk::ChallengeAfterPow, "login response was invalid: unexpected challenge after proof-of-work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    env.provider->set_login_quirk(c.quirk);
    auto r = runner.run(client.login("demo@example.net", "demo-password", solver()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(api_error(r.error()).kind(), ApiError::Kind::InvalidResponse);
  }
  env.provider->set_login_quirk(LoginQuirk::None);

  // Difficulty 0: refused before a second request; above 64: fails at once.
  const int logins = env.provider->calls("Login");
  env.provider->set_pow_difficulty(0);
  auto zero = runner.run(client.login("demo@example.net", "demo-password", solver()));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "failed to prepare login request: invalid proof-of-work difficulty");
  env.provider->set_pow_difficulty(65);
  auto impossible = runner.run(client.login("demo@example.net", "demo-password", solver()));
  ASSERT_FALSE(impossible.ok());
  EXPECT_EQ(impossible.error().message(), "Failed to solve PoW within 1M attempts");
  EXPECT_EQ(env.provider->calls("Login"), logins + 2);

  // Wrong password: the provider's status, as a Request error.
  env.provider->set_pow_difficulty(1);
  auto wrong = runner.run(client.login("demo@example.net", "nope", solver()));
  ASSERT_FALSE(wrong.ok());
  // The provider's Unauthenticated status comes through as the ApiError's status code.
  EXPECT_EQ(api_error(wrong.error()).status()->code(), rpc::Code::Unauthenticated);
}

// The first refresh's reply lacks tokens and is rejected as InvalidResponse. Once the setting is
// off, the same refresh token succeeds and returns a different access token from the one the login
// gave.
TEST_F(CallsTest, RefreshWithoutTokensIsAnInvalidResponse) {
  GatewayClient client = connect();
  auto tokens = runner.run(client.login("demo@example.net", "demo-password", solver()));
  ASSERT_TRUE(tokens.ok());
  env.provider->set_refresh_without_tokens(true);
  auto r = runner.run(client.refresh_token(tokens->refresh_token));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refresh token response was invalid: missing tokens in response");
  env.provider->set_refresh_without_tokens(false);
  auto ok = runner.run(client.refresh_token(tokens->refresh_token));
  ASSERT_TRUE(ok.ok()) << ok.error().chain_text();
  EXPECT_NE(ok->access_token, tokens->access_token);
}

}  // namespace
}  // namespace qorvane::clientd::api
