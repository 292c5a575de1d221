// The ten ClientService handlers over the real pipe transport, with the
// authentication manager, the VPN manager, the kill switch and the provider
// replaced by a fake backend: every status row of the mapping.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "adapters/ipc/pipe_listener.hpp"
#include "api/api_error.hpp"
#include "daemon/app/connect_error.hpp"
#include "daemon/app/event_loop.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/app/subsystems.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/grpc/client_service.hpp"
#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace qorvane::clientd {
namespace {

namespace asio = boost::asio;
namespace v1 = client::v1;
using api::ApiError;
using common::Error;
using rpc::Code;

class FakeDns final : public adapters::dns::DnsAdapter {
 public:
  // Records the interface name and its servers and always succeeds, so tests can compare
  // `configured` with what a reconcile should have set.
  asio::awaitable<common::Status> configure(std::string name, std::vector<std::string> servers) override {
    std::lock_guard lock(mutex);
    configured.emplace_back(std::move(name), std::move(servers));
    co_return common::Status{};
  }
  // The name is recorded before `revert_error` is checked, so a revert that fails still shows in
  // `reverted`; the "DNS revert fails" disconnect case relies on this when it expects one revert.
  asio::awaitable<common::Status> revert(std::string name) override {
    std::lock_guard lock(mutex);
    reverted.push_back(name);
    if (revert_error) co_return Error(*revert_error);
    co_return common::Status{};
  }
  // Guards the three fields below; the disconnect test's `on_disconnect` hook takes it too, to
  // read `reverted` while a request is in flight on the server's threads.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> configured;
  std::vector<std::string> reverted;
  // When set, every `revert` fails with this text, which the disconnect handler reports back as
  // its FAILED_PRECONDITION message.
  std::optional<std::string> revert_error;
};

// Plays the backend behind the handlers: state and generation live in plain fields, and each
// call's outcome comes from a public field or hook that a test sets before it calls through the
// pipe.
class FakeBackend final : public grpc::Backend {
 public:
  vpn::VpnState vpn_state() override { return state; }
  std::optional<vpn::ConnectionInfo> connection_info() override { return info; }
  // `on_disconnect` runs first, even when already disconnected, so a hook sees each attempt. A
  // disconnected state fails with "Not connected"; otherwise the state is cleared and the new
  // generation returned, e.g. 0 becomes 1 and 1 is returned.
  common::Result<std::uint64_t> vpn_disconnect() override {
    if (on_disconnect) on_disconnect();
    if (state == vpn::VpnState::Disconnected) return Error("Not connected");
    state = vpn::VpnState::Disconnected;
    info.reset();
    return ++generation;
  }
  bool vpn_is_current(std::uint64_t g) override { return g == generation; }
  // Only an attempt that still holds the current generation is reset; a stale `g` gets nullopt and
  // changes nothing.
  std::optional<std::uint64_t> vpn_reset_attempt(std::uint64_t g) override {
    if (g != generation) return std::nullopt;
    state = vpn::VpnState::Disconnected;
    info.reset();
    return ++generation;
  }
  // Counted so the disconnect test can check that the gateway client is dropped once per
  // disconnect that gets past the state check, and never when not connected.
  Task<void> invalidate_gateway_client() override {
    ++invalidations;
    co_return;
  }
  // Keeps the region as the handler passed it, so the list test can check that an empty request
  // region arrives as nullopt.
  Task<common::Result<disco::v1::ListGatewaysResponse>> list_gateways(std::optional<std::string> region) override {
    last_region = region;
    co_return gateways();
  }
  // Delegates to the `connect` hook, which has no default and must be set before any ConnectVpn
  // request reaches the backend.
  Task<common::Result<v1::ConnectVpnResponse>> establish_connection(std::string server_id) override {
    co_return co_await connect(std::move(server_id));
  }
  Task<common::Result<v1::GetAccountInfoResponse>> fetch_account_info() override { co_return account(); }
  // The expectation checks that the handler passes the generation returned by the latest
  // disconnect; the result is whatever `disconnected_policy` holds, success by default.
  common::Status apply_disconnected(std::uint64_t after) override {
    EXPECT_EQ(after, generation.load());
    ++disconnected_policies;
    return disconnected_policy;
  }
  common::Status apply_connected(const vpn::ConnectionInfo&) override { return {}; }
  // `while_configuring` runs before the outcome is decided, which lets the ordering test look at
  // the settings file at the moment each change is applied.
  common::Result<killswitch::KillSwitchChoice> configure_kill_switch(bool enabled, bool allow_lan) override {
    if (while_configuring) while_configuring(enabled);
    // As the kill switch: a failed change keeps the choice of before.
    if (configure_error) return Error(*configure_error);
    choice = {enabled, allow_lan};
    return choice;
  }
  killswitch::KillSwitchChoice kill_switch_status() override { return choice; }
  // `logins` is bumped before the gate and before `login_fn`, so a zero count proves that a
  // request never reached the backend at all.
  Task<common::Result<qorvane::auth::v1::AuthTokens>> login(std::string username, std::string password) override {
    ++logins;
    if (login_gate) co_await login_gate();
    co_return login_fn(std::move(username), std::move(password));
  }
  Task<common::Status> clear_auth_state() override { co_return clear; }
  Task<std::optional<client_common::AuthState>> auth_state() override { co_return auth; }

  // Starts disconnected with no connection info, matching a fresh daemon.
  vpn::VpnState state = vpn::VpnState::Disconnected;
  std::optional<vpn::ConnectionInfo> info;
  std::atomic<int> invalidations{0};
  std::atomic<int> disconnected_policies{0};
  // Atomic because the handlers run on the server's threads while test code reads it; bumped by
  // disconnect and by a reset of the current attempt.
  std::atomic<std::uint64_t> generation{0};
  std::function<void()> on_disconnect;
  std::function<void(bool enabled)> while_configuring;
  common::Status disconnected_policy;
  std::optional<std::string> last_region;
  // By default an empty gateway list is returned successfully.
  std::function<common::Result<disco::v1::ListGatewaysResponse>()> gateways = [] {
    return disco::v1::ListGatewaysResponse{};
  };
  // No default: tests set it to a failing or succeeding coroutine before calling ConnectVpn.
  std::function<asio::awaitable<common::Result<v1::ConnectVpnResponse>>(std::string)> connect;
  std::function<common::Result<v1::GetAccountInfoResponse>()> account = [] { return v1::GetAccountInfoResponse{}; };
  killswitch::KillSwitchChoice choice;
  std::optional<std::string> configure_error;
  // No default: must be set before any login request reaches the backend.
  std::function<common::Result<qorvane::auth::v1::AuthTokens>(std::string, std::string)> login_fn;
  // Awaited by a sign-in before `login_fn` (none: nothing).
  std::function<asio::awaitable<void>()> login_gate;
  // Read by the over-long-texts test to prove that refused sign-ins never got this far.
  std::atomic<int> logins{0};
  // Status returned by `clear_auth_state`; default-constructed means the logout succeeds.
  common::Status clear;
  // nullopt stands for signed out, which the status handler turns into an empty
  // GetAuthStatusResponse.
  std::optional<client_common::AuthState> auth;
};

// An error that `connect` returns at once.
std::function<asio::awaitable<common::Result<v1::ConnectVpnResponse>>(std::string)> fail_with(Error e) {
  // Ignores the server id and completes at once with the captured error, so each table row sees
  // only the status mapping and no connect work.
  return [e](std::string) -> asio::awaitable<common::Result<v1::ConnectVpnResponse>> { co_return e; };
}

// Runs the real pipe listener and RPC server with a DaemonClientService over a real ServiceState,
// whose DNS is the fake, and the fake backend; each test then makes calls through fresh pipe
// clients.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw pointer is kept before ownership moves into ServiceState; it stays valid as long as
    // `state_` lives.
    auto dns = std::make_unique<FakeDns>();
    dns_ = dns.get();
    // The settings file sits in the test's temporary directory; the apply-then-persist test checks
    // that nothing is there after a refused change.
    settings_ = std::make_shared<client_common::SettingsStore>(dir_ / "data" / "settings.json", pool_);
    state_ = std::make_shared<app::ServiceState>(nullptr, nullptr, std::move(dns), app::GatewayClientConfig{}, nullptr,
                                                 settings_);
    backend_ = std::make_shared<FakeBackend>();
    // Binds the pipe name on `pool_`; if binding fails the assertion ends SetUp with the error
    // chain, and no server is created.
    auto bound = adapters::ipc::bind_ipc(pool_.get_executor(), name_);
    ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
    incoming_ = std::move(bound).value();
    // The handler shares `state_` and `backend_` with the test, so a field changed on the fake
    // between calls is what the next request sees.
    auto handler = std::make_shared<grpc::DaemonClientService>(state_, backend_);
    rpc::ServerOptions options;
    options.blocking_pool = &blocking_;  // as the daemon gives its server
    server_ = std::make_unique<rpc::Server>(pool_.get_executor(),
                                            std::make_shared<v1::ClientServiceServer>(std::move(handler)), options);
    // Serving runs on `pool_` until the server is stopped; the future lets TearDown wait for it to
    // finish.
    serving_ = asio::co_spawn(pool_, server_->serve(*incoming_), asio::use_future);
  }
  // Order matters: the server stops and its serve task ends before the listener is dropped, then
  // the pools stop and join. The `server_` check covers a SetUp that ended at the bind assertion.
  void TearDown() override {
    if (server_) {
      server_->stop();
      serving_.wait();
    }
    incoming_.reset();
    // The accept task waits for a client that never comes: stop the pool under it.
    pool_.stop();
    pool_.join();
    blocking_.join();
  }

  // One call with a client of its own; the connection closes afterwards.
  template <class F>
  auto call(F f) {
    // `run_io` hands back the call's result, so `f` is used only while this call lasts and can be
    // taken by reference.
    return testing::run_io([this, &f](asio::any_io_executor ex) { return run_call(ex, f); });
  }
  // The return type is whatever the awaitable that `f` returns yields, e.g. the UnaryResult of the
  // RPC.
  template <class F>
  asio::awaitable<typename std::invoke_result_t<F&, v1::ClientServiceClient&>::value_type> run_call(asio::any_io_executor ex,
                                                                                         F& f) {
    // Connects to `name_`, with the pipe directory the fixture points QORVANE_PIPE_DIR at.
    auto client = testing::pipe_client(ex, name_, dir_ / "pipe");
    auto out = co_await f(client);
    // Closing after each call gives every call its own connection, as the comment above `call`
    // states.
    client.channel().close();
    co_return out;
  }

  // The server id is copied into the lambda, so the caller's string need not outlive the request.
  rpc::UnaryResult<v1::ConnectVpnResponse> connect_vpn(std::string server_id = "gw-1") {
    return call([server_id](v1::ClientServiceClient& c) {
      v1::ConnectVpnRequest request;
      request.server_id = server_id;
      return c.connect_vpn(request);
    });
  }

  // Declared first because members initialise in order and `pipe_env_` needs the directory's path.
  testing::TempDir dir_;
  // Points QORVANE_PIPE_DIR at the temporary directory for the fixture's lifetime.
  testing::ScopedEnv pipe_env_{"QORVANE_PIPE_DIR", (dir_ / "pipe").string()};
  // A raw string keeps the backslashes of the pipe name literal.
  const std::string name_ = R"(\\.\pipe\qorvane\clientd)";
  // Runs the listener, the server and its accept task; TearDown stops it outright because that
  // task never finishes on its own.
  asio::thread_pool pool_{2};
  asio::thread_pool blocking_{2};  // the daemon's has two threads
  // Non-owning; the FakeDns itself belongs to `state_`.
  FakeDns* dns_ = nullptr;
  std::shared_ptr<client_common::SettingsStore> settings_;
  std::shared_ptr<app::ServiceState> state_;
  std::shared_ptr<FakeBackend> backend_;
  std::unique_ptr<adapters::ipc::PipeIncoming> incoming_;
  std::unique_ptr<rpc::Server> server_;
  std::future<void> serving_;
};

// Builds an RPC status as the provider's reply, for the ApiError cases to wrap.
rpc::Status provider(Code code, std::string message) { return rpc::Status(code, std::move(message)); }

// One row of a status table: the error the backend returns, and the code and message the client
// must receive.
struct StatusCase {
  std::string name;
  Error error;
  Code code;
  std::string message;
};

TEST_F(HandlersTest, ConnectVpnStatuses) {
  // Used twice: as the cause under an InvalidServerId refusal, where the refusal decides the code,
  // and on its own, where the provider's NotFound is passed through.
  const Error request_error = ApiError::request("connect_vpn", provider(Code::NotFound, "no such gateway")).to_error();
  // Across the rows, a refusal payload decides the code, not its words; text that merely looks
  // like a refusal keeps the code of what it is; the first ApiError in the chain wins over a
  // deeper one; and for plain errors the outermost context text is the message.
  const StatusCase cases[] = {
      {"already connected", Error::with_payload(app::ConnectRefusal::AlreadyConnected, "Already connected or connecting"),
       Code::FailedPrecondition, "Already connected or connecting"},
      {"the daemon stops", Error::with_payload(app::ConnectRefusal::DaemonStopping, "The daemon is stopping"),
       Code::Unavailable, "The daemon is stopping"},
      {"not logged in under context", api::to_error(api::AuthError::NotLoggedIn).context("get access token").context("connect"),
       Code::Unauthenticated, "Not logged in"},
      {"login required", api::to_error(api::AuthError::LoginRequired), Code::Unauthenticated,
       "Refresh token expired, please login again"},
      {"invalid server id before the provider's status",
       Error::with_payload(app::ConnectRefusal::InvalidServerId, "Invalid server ID", request_error), Code::InvalidArgument,
       "Invalid server ID"},
      {"unknown gateway", Error::with_payload(app::ConnectRefusal::UnknownGatewayId, "Unknown gateway ID: nowhere"),
       Code::InvalidArgument, "Unknown gateway ID: nowhere"},
      {"server id that holds the words of another refusal",
       Error::with_payload(app::ConnectRefusal::UnknownGatewayId, "Unknown gateway ID: Already connected"),
       Code::InvalidArgument, "Unknown gateway ID: Already connected"},
      {"provider status passed on", request_error, Code::NotFound, "no such gateway"},
      {"provider message that holds the words of a refusal",
       ApiError::request("connect_vpn", provider(Code::Aborted, "Already connected elsewhere")).to_error(),
       Code::Aborted, "Already connected elsewhere"},
      {"provider refuses the token",
       ApiError::auth("connect_vpn", api::AuthAction::RefreshAccessToken, provider(Code::Unauthenticated, "expired"))
           .to_error()
           .context("connect"),
       Code::Unauthenticated,
       ApiError::auth("connect_vpn", api::AuthAction::RefreshAccessToken, provider(Code::Unauthenticated, "expired"))
           .text()},
      {"first ApiError is a request, a deeper one auth",
       Error::with_payload(ApiError::request("connect_vpn", provider(Code::Internal, "upstream")), "connect_vpn failed",
                           ApiError::auth("refresh", api::AuthAction::LoginAgain, provider(Code::Unauthenticated, "x"))
                               .to_error()),
       Code::Internal, "upstream"},
      {"no gateway reachable, under context",
       ApiError::connect(Error("connection refused")).to_error().context("Gateway unreachable"), Code::Unavailable,
       "Gateway unreachable"},
      {"invalid response", ApiError::invalid_response("connect_vpn", "missing config").to_error(), Code::Internal,
       "connect_vpn response was invalid: missing config"},
      {"anything else", Error("tunnel failed").context("Failed to bring the tunnel up"), Code::Internal,
       "Failed to bring the tunnel up"},
  };
  for (const auto& c : cases) {
    // Each row replaces the connect hook, so one fixture serves the whole table.
    backend_->connect = fail_with(c.error);
    auto r = connect_vpn();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  v1::ConnectVpnResponse ok{"gw-1", "10.8.0.2", "198.51.100.7"};
  backend_->connect = [ok](std::string id) -> asio::awaitable<common::Result<v1::ConnectVpnResponse>> {
    // Surrounding spaces reach the backend as sent: the handler does not trim the server id.
    EXPECT_EQ(id, "  gw-1 ");  // passed on unchanged
    co_return ok;
  };
  auto r = connect_vpn("  gw-1 ");
  ASSERT_TRUE(r.ok()) << r.error().display_text();
  EXPECT_EQ(r.value().message, ok);
}

// The cases show that a kind is attached only to an error made straight from the refusal text, or
// its prefix followed by detail; the same words over a cause, inside a provider's reply or after
// other text get no kind.
TEST_F(HandlersTest, ConnectRefusalsAreRecognisedByTheirOwnLinkOnly) {
  struct Case {
    std::string name;
    Error error;
    std::optional<app::ConnectRefusal> kind;
  };
  const Case cases[] = {
      {"state check", Error("Already connected or connecting"), app::ConnectRefusal::AlreadyConnected},
      {"unknown gateway", Error("Unknown gateway ID: gw-9"), app::ConnectRefusal::UnknownGatewayId},
      {"unknown gateway named like a refusal", Error("Unknown gateway ID: Already connected or connecting"),
       app::ConnectRefusal::UnknownGatewayId},
      {"invalid server id", Error("Invalid server ID"), app::ConnectRefusal::InvalidServerId},
      {"invalid server id with its reason", Error("Invalid server ID: http://gw (the gateway address must use https)"),
       app::ConnectRefusal::InvalidServerId},
      {"provider's words", ApiError::request("connect_vpn", provider(Code::Aborted, "Already connected or connecting")).to_error(),
       std::nullopt},
      {"words over a cause", Error("x").context("Already connected or connecting"), std::nullopt},
      {"words inside a text", Error("Resolver: Already connected or connecting"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Classification only adds a payload: the check on `chain()` below proves that the error's
    // links are unchanged.
    const Error out = app::classify_connect_failure(c.error);
    const auto* kind = out.find<app::ConnectRefusal>();
    // Turns the found pointer into an optional so that "no kind" compares equal to nullopt.
    EXPECT_EQ(kind ? std::optional(*kind) : std::nullopt, c.kind) << c.name;
    EXPECT_EQ(out.chain(), c.error.chain()) << c.name;
  }
}

// Unlike ConnectVpn, an auth error gets no Unauthenticated mapping here, and a connect error's
// message keeps its "failed to connect to gateway:" prefix.
TEST_F(HandlersTest, ListServers) {
  const StatusCase cases[] = {
      {"no gateway address", ApiError::connect(Error("No gateway addresses provided")).to_error(), Code::Unavailable,
       "failed to connect to gateway: No gateway addresses provided"},
      {"provider status", ApiError::request("list_gateways", provider(Code::PermissionDenied, "nope")).to_error(),
       Code::PermissionDenied, "nope"},
      {"an auth error gets no special treatment", api::to_error(api::AuthError::NotLoggedIn), Code::Internal,
       "Not logged in"},
  };
  auto list = [this](std::string region) {
    return call([region](v1::ClientServiceClient& c) {
      v1::ListServersRequest request;
      request.region = region;
      return c.list_servers(request);
    });
  };
  for (const auto& c : cases) {
    // Each row replaces the gateways hook with one that returns the row's error.
    backend_->gateways = [e = c.error]() -> common::Result<disco::v1::ListGatewaysResponse> { return e; };
    auto r = list("");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  disco::v1::ListGatewaysResponse reply;
  for (int i = 0; i < 25; ++i) {
    // 25 gateways with odd indices in EU; index 3 has an empty address, and the others carry
    // surrounding spaces that must reach the client unchanged.
    reply.gateways.push_back({"gw-" + std::to_string(i), i % 2 ? "EU" : "US", static_cast<std::uint32_t>(i),
                              "online", i == 3 ? "" : " gw" + std::to_string(i) + ".example.net "});
  }
  backend_->gateways = [reply] { return reply; };
  // An empty region must reach the backend as nullopt, and "Eu West" exactly as written.
  for (const std::string region : {"", "Eu West"}) {
    auto r = list(region);
    ASSERT_TRUE(r.ok()) << r.error().display_text();
    EXPECT_EQ(backend_->last_region, region.empty() ? std::nullopt : std::optional(region));
    ASSERT_EQ(r.value().message.servers.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
      const auto& g = reply.gateways[i];
      const auto& s = r.value().message.servers[i];
      // Server lists status before capacity, unlike the gateway record: gateway 1, {"gw-1", "EU",
      // 1, "online", " gw1.example.net "}, becomes Server {"gw-1", "EU", "online", 1, "
      // gw1.example.net "}.
      EXPECT_EQ(s, (v1::Server{g.gateway_id, g.region, g.status, g.capacity, g.public_api_address})) << i;
    }
  }
}

// Signed out stays Unauthenticated under an added context, and its message is the root text, not
// the context.
TEST_F(HandlersTest, AccountInfo) {
  const StatusCase cases[] = {
      {"signed out", api::to_error(api::AuthError::NotLoggedIn).context("fetch account"), Code::Unauthenticated,
       "Not logged in"},
      {"provider status", ApiError::request("get_profile", provider(Code::NotFound, "no profile")).to_error(),
       Code::NotFound, "no profile"},
      {"anything else", Error("merge failed"), Code::Internal, "merge failed"},
  };
  for (const auto& c : cases) {
    backend_->account = [e = c.error]() -> common::Result<v1::GetAccountInfoResponse> { return e; };
    auto r = call([](v1::ClientServiceClient& cl) { return cl.get_account_info(v1::GetAccountInfoRequest{}); });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST_F(HandlersTest, SignInAndOut) {
  backend_->login_fn = [](std::string, std::string) -> common::Result<qorvane::auth::v1::AuthTokens> {
    // A failed sign-in reaches the client as Unauthenticated, with "Login failed: " in front of
    // the backend's text.
    return Error("Failed to write token file");
  };
  auto login = [this] {
    return call([](v1::ClientServiceClient& c) {
      v1::LoginRequest request;
      request.username = "ada";
      request.password = "secret";
      return c.login(request);
    });
  };
  auto failed = login();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), Code::Unauthenticated);
  EXPECT_EQ(failed.error().message(), "Login failed: Failed to write token file");

  backend_->login_fn = [](std::string user, std::string password) -> common::Result<qorvane::auth::v1::AuthTokens> {
    EXPECT_EQ(user, "ada");
    EXPECT_EQ(password, "secret");
    qorvane::auth::v1::AuthTokens t;
    t.access_expires_at = 100;
    t.refresh_expires_at = 200;
    return t;
  };
  auto ok = login();
  ASSERT_TRUE(ok.ok()) << ok.error().display_text();
  // The response carries only the two expiry times taken from the tokens.
  EXPECT_EQ(ok.value().message, (v1::LoginResponse{100, 200}));

  auto auth_status = [this] {
    return call([](v1::ClientServiceClient& c) { return c.get_auth_status(v1::GetAuthStatusRequest{}); });
  };
  auto out = auth_status();
  ASSERT_TRUE(out.ok());
  // With `auth` unset the status is the default response, i.e. signed out.
  EXPECT_EQ(out.value().message, v1::GetAuthStatusResponse{});
  client_common::AuthState state;
  state.username = "ada";
  state.tokens.access_expires_at = 1;  // long past: still reads as signed in
  state.tokens.refresh_expires_at = 2;
  backend_->auth = state;
  out = auth_status();
  ASSERT_TRUE(out.ok());
  // The fields are signed in, user name, then the two expiry times, copied from the stored state.
  EXPECT_EQ(out.value().message, (v1::GetAuthStatusResponse{true, "ada", 1, 2}));

  auto logout = [this] { return call([](v1::ClientServiceClient& c) { return c.logout(v1::LogoutRequest{}); }); };
  // A failed logout is Internal, with "Logout failed: " in front of the backend's text.
  backend_->clear = Error("Failed to remove token file");
  auto lf = logout();
  ASSERT_FALSE(lf.ok());
  EXPECT_EQ(lf.error().code(), Code::Internal);
  EXPECT_EQ(lf.error().message(), "Logout failed: Failed to remove token file");
  backend_->clear = {};
  EXPECT_TRUE(logout().ok());
}

// Each row sets the backend state and the DNS and policy outcomes, then checks the reported
// status, how often the gateway client is dropped, which interfaces had their DNS reverted, and
// when.
TEST_F(HandlersTest, DisconnectSequence) {
  auto disconnect = [this] {
    return call([](v1::ClientServiceClient& c) { return c.disconnect_vpn(v1::DisconnectVpnRequest{}); });
  };
  vpn::ConnectionInfo connected;
  connected.server_id = "gw-1";
  connected.interface = "qorvane0";
  connected.assigned_ip = vpn::Ipv4Address(10, 8, 0, 2);

  struct Case {
    std::string name;
    vpn::VpnState state;
    std::optional<vpn::ConnectionInfo> info;
    common::Status policy;
    std::optional<std::string> revert_error;
    std::optional<std::string> failure;  // FAILED_PRECONDITION message
    int invalidations;
    std::vector<std::string> reverted;
  };
  // Connecting has a server id but no interface, so there is nothing whose DNS could be reverted.
  vpn::ConnectionInfo connecting;
  connecting.server_id = "gw-1";
  const Case cases[] = {
      {"not connected", vpn::VpnState::Disconnected, std::nullopt, {}, std::nullopt, "Not connected", 0, {}},
      {"connected", vpn::VpnState::Connected, connected, {}, std::nullopt, std::nullopt, 1, {"qorvane0"}},
      {"connecting: no interface, no DNS revert", vpn::VpnState::Connecting, connecting, {}, std::nullopt, std::nullopt,
       1, {}},
      {"firewall refuses", vpn::VpnState::Connected, connected, Error("apply blocked firewall policy"), std::nullopt,
       "apply blocked firewall policy", 1, {"qorvane0"}},
      {"DNS revert fails", vpn::VpnState::Connected, connected, {}, "netsh failed", "netsh failed", 1, {"qorvane0"}},
  };
  // The DNS goes back while the tunnel (and its interface) is still there.
  std::vector<std::size_t> reverts_at_disconnect;
  // Each `vpn_disconnect` call records how many reverts had happened by then, under the DNS mutex.
  backend_->on_disconnect = [&] {
    std::lock_guard lock(dns_->mutex);
    reverts_at_disconnect.push_back(dns_->reverted.size());
  };
  for (const auto& c : cases) {
    reverts_at_disconnect.clear();
    backend_->state = c.state;
    backend_->info = c.info;
    backend_->disconnected_policy = c.policy;
    // Reset per row, along with the DNS records, so each row's counts stand alone.
    backend_->invalidations = 0;
    dns_->revert_error = c.revert_error;
    dns_->reverted.clear();
    auto r = disconnect();
    if (c.failure) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), Code::FailedPrecondition) << c.name;
      EXPECT_EQ(r.error().message(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().display_text();
    }
    EXPECT_EQ(backend_->invalidations.load(), c.invalidations) << c.name;
    EXPECT_EQ(dns_->reverted, c.reverted) << c.name;
    // Exactly one `vpn_disconnect` per request, even when not connected, and every revert was
    // already done when it came.
    EXPECT_EQ(reverts_at_disconnect, std::vector<std::size_t>{c.reverted.size()}) << c.name;
  }
}

TEST_F(HandlersTest, KillSwitchApplyThenPersist) {
  auto set = [this](bool enabled, bool allow_lan) {
    return call([enabled, allow_lan](v1::ClientServiceClient& c) {
      v1::SetKillSwitchRequest request;
      request.enabled = enabled;
      request.allow_lan = allow_lan;
      return c.set_kill_switch(request);
    });
  };
  const auto settings_file = dir_ / "data" / "settings.json";

  // The backend refuses the change; its text comes back as Internal, unchanged.
  backend_->configure_error = "apply blocked firewall policy";
  auto refused = set(true, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), Code::Internal);
  EXPECT_EQ(refused.error().message(), "apply blocked firewall policy");
  EXPECT_FALSE(std::filesystem::exists(settings_file));  // a choice that failed is never stored

  backend_->configure_error.reset();
  auto applied = set(false, true);
  ASSERT_TRUE(applied.ok()) << applied.error().display_text();
  // The response echoes the choice now in force: enabled off, LAN allowed.
  EXPECT_EQ(applied.value().message, (v1::SetKillSwitchResponse{false, true}));
  // `load_blocking` yields a result holding an optional; both must be set for a stored file.
  auto stored = client_common::SettingsStore::load_blocking(settings_file);
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(stored.value()->killswitch, (client_common::KillSwitchSettings{false, true}));

  auto status = call([](v1::ClientServiceClient& c) { return c.get_kill_switch_status(v1::GetKillSwitchStatusRequest{}); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().message, (v1::GetKillSwitchStatusResponse{false, true}));

  // A damaged settings file is left as it is; the choice still applies (and
  // stays in force until the daemon stops): a kill switch turned off must not
  // stay on for a file nobody can mend from the command line.
  testing::write_file(settings_file, "not json");
  // The set succeeds and the file keeps its damaged content, while the status below shows the new
  // choice in force.
  auto kept = set(true, false);
  ASSERT_TRUE(kept.ok()) << kept.error().display_text();
  EXPECT_EQ(testing::read_file(settings_file), "not json");
  status = call([](v1::ClientServiceClient& c) { return c.get_kill_switch_status(v1::GetKillSwitchStatusRequest{}); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().message, (v1::GetKillSwitchStatusResponse{true, false}));
}

TEST_F(HandlersTest, KillSwitchChangesAreStoredInTheOrderTheyApply) {
  // A first change (off) is applied while the settings file is busy, so its
  // save waits; a second change (on) comes meanwhile. The second must not be
  // applied before the first is saved: otherwise its save could land first
  // and the file end up holding a choice that is not in force.
  const auto settings_file = dir_ / "data" / "settings.json";
  // Coordinates the three threads; every flag below is read and written under it.
  std::mutex mutex;
  std::condition_variable cv;
  bool file_busy = false, release_file = false, first_applied = false, second_applied = false;
  std::optional<bool> stored_when_second_applied;
  // Runs inside the backend's apply. For the second change (enabled) it records what the settings
  // file held at that moment: off means the first change was already saved.
  backend_->while_configuring = [&](bool enabled) {
    auto stored = client_common::SettingsStore::load_blocking(settings_file);
    std::lock_guard lock(mutex);
    if (enabled) {
      if (stored.ok() && stored.value()) stored_when_second_applied = stored.value()->killswitch.enabled;
      second_applied = true;
    } else {
      first_applied = true;
    }
    cv.notify_all();
  };
  // Holds the settings store inside `update_sync` until released. Its own edit stores enabled, so
  // the file goes through on, then off from the first change, then on from the second.
  std::thread busy([&] {
    std::function<void(client_common::DaemonSettings&)> hold = [&](client_common::DaemonSettings& s) {
      s.killswitch.enabled = true;
      std::unique_lock lock(mutex);
      file_busy = true;
      cv.notify_all();
      // Capped at 60 seconds so a stuck test still ends.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release_file; });
    };
    EXPECT_TRUE(settings_->update_sync(hold).ok());
  });
  auto set = [this](bool enabled) {
    return call([enabled](v1::ClientServiceClient& c) {
      v1::SetKillSwitchRequest request;
      request.enabled = enabled;
      return c.set_kill_switch(request);
    });
  };
  std::unique_lock lock(mutex);
  // The first change must start only once the store is held.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return file_busy; }));
  lock.unlock();
  std::thread first([&] { EXPECT_TRUE(set(false).ok()); });
  lock.lock();
  // The first change reaches the backend even though the file is busy; only its save waits.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return first_applied; }));
  lock.unlock();
  std::thread second([&] { EXPECT_TRUE(set(true).ok()); });
  // The second change may go ahead only once the first is saved, which waits
  // for the busy file: give it the chance to jump the queue, then free the file.
  lock.lock();
  // Up to three seconds for the second change to be applied early; not asserted here, since the
  // check on `stored_when_second_applied` below catches it.
  cv.wait_for(lock, std::chrono::seconds(3), [&] { return second_applied; });
  release_file = true;
  cv.notify_all();
  lock.unlock();
  busy.join();
  first.join();
  second.join();
  // Off shows that the first change's save was in the file before the second was applied; an early
  // apply would have seen the busy store's on, or no file yet.
  EXPECT_EQ(stored_when_second_applied, std::optional<bool>(false));
  auto stored = client_common::SettingsStore::load_blocking(settings_file);
  ASSERT_TRUE(stored.ok() && stored.value());
  // File and backend end on the same choice, the second change's on.
  EXPECT_TRUE(stored.value()->killswitch.enabled);
  EXPECT_TRUE(backend_->choice.enabled);
}

// Fields not yet known are empty strings, and the external address appears only once it is probed.
TEST_F(HandlersTest, StatusReportsTheConnection) {
  vpn::ConnectionInfo connecting;
  connecting.server_id = "gw-1";
  vpn::ConnectionInfo connected = connecting;
  connected.interface = "qorvane0";
  connected.assigned_ip = vpn::Ipv4Address(10, 8, 0, 2);
  vpn::ConnectionInfo probed = connected;
  probed.external_ip = "198.51.100.7";
  struct Case {
    vpn::VpnState state;
    std::optional<vpn::ConnectionInfo> info;
    v1::ConnectionStatus expected;
  };
  const Case cases[] = {
      {vpn::VpnState::Disconnected, std::nullopt, {v1::ConnectionState::Disconnected, "", "", ""}},
      {vpn::VpnState::Connecting, connecting, {v1::ConnectionState::Connecting, "gw-1", "", ""}},
      {vpn::VpnState::Connected, connected, {v1::ConnectionState::Connected, "gw-1", "10.8.0.2", ""}},
      {vpn::VpnState::Connected, probed, {v1::ConnectionState::Connected, "gw-1", "10.8.0.2", "198.51.100.7"}},
  };
  for (const auto& c : cases) {
    backend_->state = c.state;
    backend_->info = c.info;
    auto r = call([](v1::ClientServiceClient& cl) { return cl.status(v1::StatusRequest{}); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().message.running);
    // The version string is fixed; running is always true for a daemon that answers.
    EXPECT_EQ(r.value().message.version, "0.2.0");
    EXPECT_GE(r.value().message.uptime_seconds, 0);
    EXPECT_EQ(r.value().message.connection, c.expected);
  }
}

TEST_F(HandlersTest, UptimeDropsTheFraction) {
  FakeBackend backend;
  const auto now = std::chrono::steady_clock::now();
  // Uptime counts from the given start. 59.9 seconds truncates to 59, and a start in the future
  // gives 0 rather than a negative value.
  EXPECT_EQ(grpc::build_status(now, backend).uptime_seconds, 0);
  EXPECT_EQ(grpc::build_status(now - std::chrono::milliseconds(59900), backend).uptime_seconds, 59);
  EXPECT_EQ(grpc::build_status(now + std::chrono::seconds(5), backend).uptime_seconds, 0);
}

// Sign-in and connect run to their end when the caller leaves, and their
// outcome line is still written.
TEST_F(HandlersTest, AbandonedSignInAndConnectRunToTheirEndAndAreLogged) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  // Polls every 5 ms until released and counts each finished wait, so `finished` reaches 2 only
  // when both the connect and the sign-in have run to their end.
  auto wait_release = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release.load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    ++finished;
  };
  backend_->connect = [&](std::string) -> asio::awaitable<common::Result<v1::ConnectVpnResponse>> {
    co_await wait_release();
    co_return v1::ConnectVpnResponse{"gw-1", "10.8.0.2", ""};
  };
  backend_->login_gate = wait_release;
  backend_->login_fn = [](std::string, std::string) -> common::Result<qorvane::auth::v1::AuthTokens> {
    return qorvane::auth::v1::AuthTokens{};
  };
  // Collects the log lines written from here on, including those from the server's threads.
  test::LogCapture log;
  // The caller gives up long before the work ends.
  auto r = testing::run_io([this](asio::any_io_executor ex) -> asio::awaitable<std::pair<Code, Code>> {
    rpc::ChannelOptions options;
    // 100 ms ends both calls with DeadlineExceeded while the backend is still waiting.
    options.request_timeout = std::chrono::milliseconds(100);
    v1::ClientServiceClient client(rpc::Channel(ex, testing::pipe_connector(name_, dir_ / "pipe"), options));
    v1::ConnectVpnRequest connect;
    connect.server_id = "gw-1";
    auto connected = co_await client.connect_vpn(connect);
    v1::LoginRequest login;
    login.username = "ada";
    // Sent on the same channel after the connect call has given up.
    auto signed_in = co_await client.login(login);
    client.channel().close();
    co_return std::pair{connected.ok() ? Code::Ok : connected.error().code(),
                        signed_in.ok() ? Code::Ok : signed_in.error().code()};
  });
  EXPECT_EQ(r.first, Code::DeadlineExceeded);
  EXPECT_EQ(r.second, Code::DeadlineExceeded);
  // Neither piece of work has ended yet when the caller has already left.
  EXPECT_EQ(finished.load(), 0);
  release = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to a minute for both to finish once released.
  while (finished.load() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(finished.load(), 2);
  // The outcome lines follow the work's end, on the work's thread.
  EXPECT_TRUE(log.wait_for("grpc connect_vpn response:", 1, std::chrono::seconds(60))) << log.peek();
  EXPECT_TRUE(log.wait_for("grpc login response:", 1, std::chrono::seconds(60))) << log.peek();
  // Exactly one outcome line each, logged after the work ended and not when the caller left.
  EXPECT_EQ(log.count("grpc connect_vpn response:"), 1) << log.text();
  EXPECT_EQ(log.count("grpc login response:"), 1) << log.text();
}

// The connect flow runs on the blocking pool, yet never on two of its
// threads at once: its waits on two things at a time (`a || b`) hand
// cancellation slots between their parts, and parts of one wait run on two
// threads at once crashed the daemon. Here two parts of one wait block (as
// the flow's firewall and tunnel steps do) after a wait, each until the
// other has begun too or a second has passed.
TEST_F(HandlersTest, TheConnectFlowNeverRunsOnTwoThreadsAtOnce) {
  // `inside` counts parts in their busy stretch right now; `most` is the largest count seen.
  std::atomic<int> inside{0}, most{0};
  auto part = [&]() -> asio::awaitable<void> {
    // Resumed from the executor's queue, as after any wait.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const int now = ++inside;
    // Raises `most` to `now` if larger; on a failed exchange `seen` is reloaded and the test
    // repeated.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    --inside;
    co_return;
  };
  backend_->connect = [&](std::string) -> asio::awaitable<common::Result<v1::ConnectVpnResponse>> {
    using namespace asio::experimental::awaitable_operators;
    // `&&` runs both parts as one wait, the case that once ran its parts on two threads.
    co_await (part() && part());
    co_return v1::ConnectVpnResponse{"gw-1", "10.8.0.2", ""};
  };
  auto r = connect_vpn();
  ASSERT_TRUE(r.ok()) << r.error().display_text();
  // Never more than one part was busy at once.
  EXPECT_EQ(most.load(), 1);
}

// Texts longer than any real value are refused before any work, and no log
// line carries them whole.
TEST_F(HandlersTest, OverLongTextsAreRefusedAndNotLoggedWhole) {
  // Both hooks fail with a telling message, so a refused text that still reached the backend would
  // show.
  backend_->connect = fail_with(Error("connect must not run"));
  backend_->login_fn = [](std::string, std::string) -> common::Result<qorvane::auth::v1::AuthTokens> {
    return Error("login must not run");
  };
  const std::string huge(100'000, 'x');
  struct Case {
    const char* what;
    std::function<rpc::Status()> call;
    std::string message;
  };
  // A result that is OK becomes a default status, so every case compares only code and message.
  auto status_of = [](auto r) { return r.ok() ? rpc::Status() : r.error(); };
  auto login = [&](std::string user, std::string password) {
    // Captures the texts by value and returns a thunk, so the table can hold a call to make later.
    return [=, this] {
      return status_of(call([&](v1::ClientServiceClient& c) {
        v1::LoginRequest request;
        request.username = user;
        request.password = password;
        return c.login(request);
      }));
    };
  };
  // Limits from the expected messages: user name 512 bytes, password 1024, region 128, server id
  // 1024; each message gives the byte count and the limit.
  const Case cases[] = {
      {"user name", login(std::string(513, 'u'), "p"), "username is too long: 513 bytes, the limit is 512 bytes"},
      {"huge user name", login(huge, "p"), "username is too long: 100000 bytes, the limit is 512 bytes"},
      {"password", login("ada", std::string(1025, 'p')), "password is too long: 1025 bytes, the limit is 1024 bytes"},
      {"region",
       [&, this] {
         return status_of(call([&](v1::ClientServiceClient& c) {
           v1::ListServersRequest request;
           request.region = huge;
           return c.list_servers(request);
         }));
       },
       "region is too long: 100000 bytes, the limit is 128 bytes"},
      {"server id", [&, this] { return status_of(connect_vpn(huge)); },
       "server_id is too long: 100000 bytes, the limit is 1024 bytes"},
  };
  // Captures only the calls made from here on.
  test::LogCapture log;
  for (const Case& c : cases) {
    const rpc::Status st = c.call();
    EXPECT_EQ(st.code(), Code::InvalidArgument) << c.what;
    EXPECT_EQ(st.message(), c.message) << c.what;
  }
  // No sign-in reached the backend, and no region means `list_gateways` was never called.
  EXPECT_EQ(backend_->logins.load(), 0);
  EXPECT_FALSE(backend_->last_region.has_value());
  // Values at the limits are taken.
  backend_->login_fn = [](std::string, std::string) -> common::Result<qorvane::auth::v1::AuthTokens> {
    return qorvane::auth::v1::AuthTokens{};
  };
  // Exactly 512 and 1024 bytes are accepted, so each limit is inclusive.
  EXPECT_EQ(login(std::string(512, 'u'), std::string(1024, 'p'))().code(), Code::Ok);
  std::size_t longest = 0;
  const std::string& text = log.text();
  // Splits the log into lines; `find` returns npos past the last newline, and `min` turns that
  // into the text's end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  // No line carries a 100,000-byte value whole.
  EXPECT_LT(longest, 4096u);
  EXPECT_NE(text.find("(100"), std::string::npos) << "the cut request line gives the length";
}

TEST_F(HandlersTest, EventLoopReconcilesOnlyWhileConnected) {
  vpn::ConnectionInfo connected;
  connected.server_id = "gw-1";
  connected.interface = "qorvane0";
  connected.assigned_ip = vpn::Ipv4Address(10, 64, 37, 12);
  struct Case {
    vpn::VpnState state;
    std::optional<vpn::ConnectionInfo> info;
    std::vector<std::pair<std::string, std::vector<std::string>>> configured;
  };
  // Only the Connected row configures DNS: the interface with the server the test expects, which
  // is not the assigned address.
  const Case cases[] = {
      {vpn::VpnState::Disconnected, std::nullopt, {}},
      {vpn::VpnState::Connecting, connected, {}},
      {vpn::VpnState::Connected, connected, {{"qorvane0", {"10.64.0.1"}}}},
  };
  for (const auto& c : cases) {
    backend_->state = c.state;
    backend_->info = c.info;
    dns_->configured.clear();
    asio::io_context ioc;
    // A channel on a private io_context, so `run` below returns once the loop ends.
    auto channel = std::make_shared<app::DnsChangeChannel>(ioc.get_executor());
    // Queues one notification for the loop to handle.
    ASSERT_TRUE(channel->notify());
    channel->close_sender();  // the queued notification is still handled, then the loop ends
    common::CancellationToken token;
    // The loop reads the backend state when it handles the notification, which decides whether DNS
    // is configured.
    asio::co_spawn(ioc, app::run_event_loop(state_, backend_, channel, token), asio::detached);
    ioc.run();
    EXPECT_EQ(dns_->configured, c.configured);
  }
}

// With nothing queued and the sender open the loop waits; only the token's cancel ends it.
TEST_F(HandlersTest, EventLoopEndsOnCancellation) {
  asio::io_context ioc;
  auto channel = std::make_shared<app::DnsChangeChannel>(ioc.get_executor());
  common::CancellationToken token;
  bool ended = false;
  auto loop = [&]() -> asio::awaitable<void> {
    co_await app::run_event_loop(state_, backend_, channel, token);
    ended = true;
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  // `poll` runs until the loop is waiting, which proves it does not end on its own.
  ioc.poll();
  EXPECT_FALSE(ended);
  token.cancel();
  ioc.run();
  EXPECT_TRUE(ended);
  // No notification was sent, so nothing was configured before the cancel.
  EXPECT_TRUE(dns_->configured.empty());
}

}  // namespace
}  // namespace qorvane::clientd
