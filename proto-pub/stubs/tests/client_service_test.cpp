// ClientService end to end over a Unix socket: the client stub calls every
// operation of a served handler; the server value's failures on real
// messages; the remote clients' handling of what comes back.

#include "qorvane/stubs/client_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/auth_service.hpp"
#include "qorvane/stubs/disco_service.hpp"
#include "qorvane/stubs/gateway_service.hpp"
#include "qorvane/stubs/info_service.hpp"
#include "qorvane/stubs/pay_service.hpp"
#include "qorvane/stubs/unary.hpp"
#include "test_handler.hpp"

namespace qorvane::client::v1::test {
namespace {

namespace asio = boost::asio;
using rpc::test::RawClient;
using rpc::test::RawServer;
using rpc::test::ServerFixture;
using rpc::test::TempDir;
using rpc::test::optional_of;
using rpc::test::run;


// Each test gets a fresh handler and a server value built over it; the test keeps its own pointer
// to the handler so it can read calls once the client is done.
class ClientServiceEndToEnd : public ::testing::Test {
 protected:
  void every_operation(bool single_threaded);

  // Declared before fx, so it is initialised first and the server value is built from a handler
  // that already exists.
  std::shared_ptr<TestClientService> handler = std::make_shared<TestClientService>();
  ServerFixture fx{std::make_shared<ClientServiceServer>(handler)};
};

// Each field starts as a bare rpc::Status() and is overwritten by its call in every_operation; the
// fields are read only after run has returned them.
struct Outcomes {
  rpc::UnaryResult<StatusResponse> status = rpc::Status();
  rpc::UnaryResult<LoginResponse> login_ok = rpc::Status();
  rpc::UnaryResult<LoginResponse> login_bad = rpc::Status();
  rpc::UnaryResult<LogoutResponse> logout = rpc::Status();
  rpc::UnaryResult<GetAuthStatusResponse> auth = rpc::Status();
  rpc::UnaryResult<GetAccountInfoResponse> account = rpc::Status();
  rpc::UnaryResult<GetKillSwitchStatusResponse> ks = rpc::Status();
  rpc::UnaryResult<ListServersResponse> servers = rpc::Status();
  rpc::UnaryResult<ConnectVpnResponse> connect = rpc::Status();
  rpc::UnaryResult<ConnectVpnResponse> connect_bad = rpc::Status();
  rpc::UnaryResult<DisconnectVpnResponse> disconnect = rpc::Status();
  rpc::UnaryResult<SetKillSwitchResponse> set_ks = rpc::Status();
};

// On a channel with a strand of its own every call moves to it; on a
// single-threaded one, every call after the first (which opens the
// connection) is made by the stub's coroutine alone.
TEST_F(ClientServiceEndToEnd, EveryOperation) {
  // The same sequence runs twice, once per channel mode; SCOPED_TRACE labels any failure with the
  // mode it happened in.
  for (const bool single_threaded : {false, true}) {
    SCOPED_TRACE(single_threaded ? "single-threaded channel" : "channel with a strand");
    // Reset so the count of 12 checked at the end is per pass, not the sum of both passes.
    handler->calls = 0;
    every_operation(single_threaded);
  }
}

void ClientServiceEndToEnd::every_operation(bool single_threaded) {
  auto path = fx.socket_path();
  // All twelve calls are awaited one after another inside one coroutine, on one channel and one
  // client; run drives it to completion and hands back the collected results.
  Outcomes o = run([&]() -> asio::awaitable<Outcomes> {
    rpc::ChannelOptions options;
    options.single_threaded = single_threaded;
    auto ex = co_await asio::this_coro::executor;
    ClientServiceClient c(rpc::Channel(ex, rpc::unix_connector(path), options));
    Outcomes out;
    // Requests are named locals: GCC 12 mishandles brace-initialised
    // aggregate temporaries inside a co_await expression.
    StatusRequest status_req;
    out.status = co_await c.status(status_req);
    LoginRequest good{"ok", "secret"};
    out.login_ok = co_await c.login(good);
    // UTF-8 and a percent sign in the user name; the handler's refusal quotes it, and the check
    // below expects it back unchanged in the error message.
    LoginRequest bad{"caf\xc3\xa9 100%", "secret"};
    out.login_bad = co_await c.login(bad);
    LogoutRequest logout_req;
    out.logout = co_await c.logout(logout_req);
    // Built as an rpc::Request rather than a bare message so metadata can be attached; the answer
    // is expected to name "alice", the value sent in "x-user".
    rpc::Request<GetAuthStatusRequest> auth_req;
    auth_req.metadata.append("x-user", "alice");
    out.auth = co_await c.get_auth_status(std::move(auth_req));
    GetAccountInfoRequest account_req;
    out.account = co_await c.get_account_info(account_req);
    GetKillSwitchStatusRequest ks_req;
    out.ks = co_await c.get_kill_switch_status(ks_req);
    ListServersRequest list_req{"eu"};
    out.servers = co_await c.list_servers(list_req);
    ConnectVpnRequest connect_req{"gw-7"};
    out.connect = co_await c.connect_vpn(connect_req);
    ConnectVpnRequest connect_bad{"bad"};
    out.connect_bad = co_await c.connect_vpn(connect_bad);
    DisconnectVpnRequest disconnect_req;
    out.disconnect = co_await c.disconnect_vpn(disconnect_req);
    SetKillSwitchRequest set_req{true, true};
    out.set_ks = co_await c.set_kill_switch(set_req);
    co_return out;
  });
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.status.value().message,
            (StatusResponse{true, "0.2.0", 42,
                            ConnectionStatus{ConnectionState::Connected, "gw-1", "10.0.0.2", "203.0.113.7"}}));
  ASSERT_TRUE(o.login_ok.ok());
  EXPECT_EQ(o.login_ok.value().message, (LoginResponse{1, -1}));
  ASSERT_FALSE(o.login_bad.ok());
  EXPECT_EQ(o.login_bad.error().code(), rpc::Code::Unauthenticated);
  EXPECT_EQ(o.login_bad.error().message(), "Login failed: caf\xc3\xa9 100%");
  ASSERT_TRUE(o.logout.ok());
  ASSERT_TRUE(o.auth.ok());
  EXPECT_EQ(o.auth.value().message, (GetAuthStatusResponse{true, "alice", 100, 200}));
  // Metadata set by the server on the answer arrives alongside the message.
  EXPECT_EQ(o.auth.value().metadata.get("x-served-by"), "qorvane");
  ASSERT_TRUE(o.account.ok());
  EXPECT_EQ(o.account.value().message.email, "user@example.com");
  ASSERT_TRUE(o.ks.ok());
  EXPECT_EQ(o.ks.value().message, (GetKillSwitchStatusResponse{true, false}));
  ASSERT_TRUE(o.servers.ok());
  EXPECT_EQ(o.servers.value().message, servers_for("eu"));
  ASSERT_TRUE(o.connect.ok());
  EXPECT_EQ(o.connect.value().message.server_id, "gw-7");
  ASSERT_FALSE(o.connect_bad.ok());
  EXPECT_EQ(o.connect_bad.error().code(), rpc::Code::InvalidArgument);
  EXPECT_EQ(o.connect_bad.error().message(), "Invalid server ID");
  // Expected to fail; the error comes from the handler, so the call still counts towards calls.
  ASSERT_FALSE(o.disconnect.ok());
  EXPECT_EQ(o.disconnect.error().code(), rpc::Code::FailedPrecondition);
  ASSERT_TRUE(o.set_ks.ok());
  EXPECT_EQ(o.set_ks.value().message, (SetKillSwitchResponse{true, true}));
  // Twelve calls: status, two logins, logout, auth status, account, kill switch status, servers,
  // two connects, disconnect and set kill switch; the three refused ones reach the handler too.
  EXPECT_EQ(handler->calls.load(), 12);
}

TEST_F(ClientServiceEndToEnd, MessagesAroundTheLimit) {
  auto path = fx.socket_path();
  // ConnectVpnRequest: key, 4-byte length, then the identifier.
  auto result = [&](std::size_t id_len) {
    // Each size gets its own client and connection.
    return run([&]() -> asio::awaitable<rpc::UnaryResult<ConnectVpnResponse>> {
      auto ex = co_await asio::this_coro::executor;
      ClientServiceClient c(rpc::Channel(ex, rpc::unix_connector(path)));
      ConnectVpnRequest req{std::string(id_len, 'x')};
      co_return co_await c.connect_vpn(req);
    });
  };
  // The request is 1 key byte, 4 length bytes and the identifier, so 4194299 bytes of identifier
  // make exactly 4194304 bytes, the limit, and are accepted; the answer carries the identifier's
  // length as text, not the identifier.
  auto at = result(4194304 - 5);
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at.value().message.server_id, std::to_string(4194304 - 5));
  // One byte more gives 4194305 bytes, which is refused while decoding with OutOfRange.
  auto over = result(4194304 - 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), rpc::Code::OutOfRange);
  EXPECT_EQ(over.error().message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  auto list = [&](std::string region) {
    return run([&]() -> asio::awaitable<rpc::UnaryResult<ListServersResponse>> {
      auto ex = co_await asio::this_coro::executor;
      ClientServiceClient c(rpc::Channel(ex, rpc::unix_connector(path)));
      ListServersRequest req{region};
      co_return co_await c.list_servers(req);
    });
  };
  // The response for "big" is expected to fit within the limit and the one for "huge" to exceed
  // it; only the second comes back as OutOfRange.
  auto big = list("big");
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big.value().message.servers.size(), servers_for("big").servers.size());
  auto huge = list("huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().code(), rpc::Code::OutOfRange);
}

// A handler whose Status waits until its call is cancelled.
class WaitingStatus final : public TestClientService {
 public:
  // started tells the test the call reached the handler; a wait that ends with an error, as on
  // cancellation, sets cancelled, and the call answers Cancelled either way.
  Result<StatusResponse> status(rpc::Request<StatusRequest>) const override {
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(5));
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) cancelled = true;
    co_return rpc::Status(rpc::Code::Cancelled, "gave up");
  }

  // Mutable because status is const; atomic because the test reads them from its own thread while
  // the server runs the call.
  mutable std::atomic<bool> started{false};
  mutable std::atomic<bool> cancelled{false};
};

// Waits for `flag` up to a generous limit.
bool eventually(const std::atomic<bool>& flag) {
  // At most 6000 polls of 5 ms, about 30 seconds.
  for (int i = 0; i < 6000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return flag.load();
}

// Calls the stubs make by themselves (a single-threaded channel whose
// connection is up) behave as the channel's own: a caller that gives up
// resets its stream and the connection goes on, metadata that cannot be
// sent is refused, and a caller still waiting when its event loop goes
// lets its connection go.
class StubCallOnTheChannelsExecutor : public ::testing::Test {
 protected:
  // A client on a single-threaded channel whose connection is up.
  static asio::awaitable<ClientServiceClient> connected_client(std::string path) {
    rpc::ChannelOptions options;
    options.single_threaded = true;
    ClientServiceClient c(rpc::Channel(co_await asio::this_coro::executor, rpc::unix_connector(path), options));
    LogoutRequest req;
    // This first call opens the connection, so the calls each test makes next run on a connection
    // that is already up.
    auto r = co_await c.logout(req);
    EXPECT_TRUE(r.ok());
    co_return c;
  }

  // Only status waits; every other operation answers as TestClientService does.
  std::shared_ptr<WaitingStatus> handler = std::make_shared<WaitingStatus>();
  ServerFixture fx{std::make_shared<ClientServiceServer>(handler)};
};

TEST_F(StubCallOnTheChannelsExecutor, CallerThatGivesUpResetsItsStream) {
  auto path = fx.socket_path();
  struct Out {
    bool timer_won = false;
    bool handler_cancelled = false;
    rpc::UnaryResult<GetKillSwitchStatusResponse> after = rpc::Status();
  };
  Out o = run([&]() -> asio::awaitable<Out> {
    using namespace asio::experimental::awaitable_operators;
    ClientServiceClient c = co_await connected_client(path);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    StatusRequest req;
    // Whichever finishes first wins and the other is cancelled; after 100 ms the timer wins and
    // the status call is abandoned.
    auto r = co_await (c.status(req) || t.async_wait(asio::use_awaitable));
    Out out;
    out.timer_won = r.index() == 1;
    // The handler learns of it while the connection stays up.
    for (int i = 0; i < 6000 && !handler->cancelled.load(); ++i) {
      // Polls with the same timer inside the coroutine rather than sleeping the thread, so the
      // event loop keeps serving the channel meanwhile.
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    out.handler_cancelled = handler->cancelled.load();
    GetKillSwitchStatusRequest ks;
    // A later call on the same client that succeeds shows only the stream was reset, not the
    // connection.
    out.after = co_await c.get_kill_switch_status(ks);
    co_return out;
  });
  EXPECT_TRUE(o.timer_won);
  EXPECT_TRUE(o.handler_cancelled);
  ASSERT_TRUE(o.after.ok()) << o.after.error().message();
  EXPECT_EQ(o.after.value().message, (GetKillSwitchStatusResponse{true, false}));
}

TEST_F(StubCallOnTheChannelsExecutor, MetadataThatCannotBeSentIsRefused) {
  auto path = fx.socket_path();
  auto r = run([&]() -> asio::awaitable<rpc::UnaryResult<GetAuthStatusResponse>> {
    ClientServiceClient c = co_await connected_client(path);
    rpc::Request<GetAuthStatusRequest> req;
    // A newline cannot go into a header value, so the stub refuses the call with Internal and the
    // server never sees it.
    req.metadata.append("x-user", "a\nb");
    co_return co_await c.get_auth_status(std::move(req));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), rpc::Code::Internal);
  EXPECT_EQ(r.error().message(), "invalid metadata entry: x-user");
  EXPECT_EQ(handler->calls.load(), 1);  // the logout alone
}

TEST_F(StubCallOnTheChannelsExecutor, CallerWaitingWhenItsEventLoopEndsLetsItsConnectionGo) {
  std::atomic<bool> resumed{false};
  {
    // Held by pointer so the loop can be destroyed at a chosen point while the test goes on
    // afterwards.
    auto io = std::make_unique<asio::io_context>();
    // Parameters, not captures: the coroutine outlives the lambda object.
    auto caller = [](std::string socket, std::atomic<bool>& after_call) -> asio::awaitable<void> {
      ClientServiceClient c = co_await connected_client(std::move(socket));
      StatusRequest req;
      auto r = co_await c.status(req);
      after_call = true;
    };
    // Detached: nothing awaits the caller, whose frame lives on inside the io_context.
    asio::co_spawn(*io, caller(fx.socket_path(), resumed), asio::detached);
    // The loop runs on its own thread so this thread can wait for the handler to start.
    std::thread t([&] { io->run(); });
    const bool started = eventually(handler->started);
    // Stop and join before the assertion: returning early with t still joinable would call
    // std::terminate.
    io->stop();
    t.join();
    ASSERT_TRUE(started);
    io.reset();  // the caller's coroutine is destroyed where it waits
  }
  EXPECT_FALSE(resumed.load());
  // resumed stays false because the caller never got past its call; the handler sees cancellation
  // once the connection is let go.
  EXPECT_TRUE(eventually(handler->cancelled));
}

TEST_F(ClientServiceEndToEnd, WireAnswersOfTheServerValue) {
  // RawClient sends hand-built frames, bypassing the stubs, so the server value's answers can be
  // checked byte by byte.
  RawClient c(fx.socket_path());
  // Logout: a zero-length request frame, a five-byte answer frame, status 0.
  const auto& logout = c.call(RawClient::grpc_head("/qorvane.client.v1.ClientService/Logout"), rpc::make_frame({}));
  EXPECT_EQ(logout.grpc_status(), 0);
  // Flag 0 and a zero length: the empty encoding of LogoutResponse.
  EXPECT_EQ(logout.data, (rpc::Bytes{0, 0, 0, 0, 0}));

  // SetKillSwitch whose field 1 arrives length-delimited.
  const auto& bad = c.call(RawClient::grpc_head("/qorvane.client.v1.ClientService/SetKillSwitch"),
                           rpc::make_frame(rpc::Bytes{0x0a, 0x00}));
  // Tag byte 0x0a is field 1 with wire type 2; decoding fails before the handler is reached, and
  // gRPC status 13 is INTERNAL.
  EXPECT_EQ(bad.grpc_status(), 13);
  EXPECT_EQ(bad.grpc_message(),
            "failed to decode Protobuf message: SetKillSwitchRequest.enabled: invalid wire type: LengthDelimited "
            "(expected Varint)");

  // Status with an empty request decodes to the default message.
  const auto& st = c.call(RawClient::grpc_head("/qorvane.client.v1.ClientService/Status"), rpc::make_frame({}));
  EXPECT_EQ(st.grpc_status(), 0);
  // Skips the five-byte frame header before decoding the message.
  auto decoded = proto::decode<StatusResponse>(std::span(st.data).subspan(5));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().version, "0.2.0");

  const auto& none = c.call(RawClient::grpc_head("/qorvane.client.v1.ClientService/Nope"), rpc::make_frame({}));
  // 12 is UNIMPLEMENTED: no method has this path, and the answer carries no grpc-message.
  EXPECT_EQ(none.grpc_status(), 12);
  EXPECT_FALSE(none.grpc_message().has_value());
  // Only Logout and Status reached the handler; the undecodable request and the unknown path did
  // not.
  EXPECT_EQ(handler->calls.load(), 2);
}

TEST(ClientServiceServer, CopiesShareTheHandler) {
  auto handler = std::make_shared<TestClientService>();
  ClientServiceServer a(handler);
  // Copy constructor; the checks below run on the copy alone.
  ClientServiceServer b(a);
  EXPECT_EQ(b.handler(), handler);
  EXPECT_FALSE(b.settings().max_decoding_message_size.has_value());
  // The unset optional falls back to 4194304 bytes, 4 MiB.
  EXPECT_EQ(b.settings().max_decoding(), 4194304u);
  ASSERT_NE(b.find_method("/qorvane.client.v1.ClientService/SetKillSwitch"), nullptr);
  // Lookup is case-sensitive.
  EXPECT_EQ(b.find_method("/qorvane.client.v1.ClientService/setkillswitch"), nullptr);
  EXPECT_EQ(b.name(), "qorvane.client.v1.ClientService");
}

// What the raw server answers for the remote clients' paths.
void remote_answer(rpc::http2::Session& s, const RawServer::Request& req) {
  // Only :path and authorization are read; a repeated header keeps its last value.
  std::string path;
  std::string auth;
  for (const auto& h : req.head) {
    if (h.name == ":path") path = h.value;
    if (h.name == "authorization") auth = h.value;
  }
  rpc::Bytes payload;
  if (path == "/qorvane.info.v1.InfoService/GetProfile") {
    payload = {0x08, 0x01};  // field 1 (a message) as a varint
  } else if (path == "/qorvane.gateway.v1.GatewayService/GetMyIp") {
    // Echoes the authorization header, or "no-auth" when none was sent, so the client can see
    // whether its metadata arrived.
    gateway::v1::GetMyIpResponse r{auth.empty() ? "no-auth" : auth};
    proto::encode(r, payload);
  } else if (path == "/qorvane.pay.v1.PayService/GetActiveSubscription") {
    pay::v1::GetActiveSubscriptionResponse r;
    // has_subscription and variant_name both reflect the authorization header.
    r.has_subscription = !auth.empty();
    r.variant_name = auth;
    proto::encode(r, payload);
  }
  // Every path, unknown ones included, gets headers, one data frame with the payload, empty if
  // nothing matched, and trailers with status 0.
  s.submit_response(req.stream, {{":status", "200"}, {"content-type", "application/grpc"}}, true);
  s.send_data(req.stream, rpc::make_frame(payload), false);
  s.send_trailers(req.stream, {{"grpc-status", "0"}});
}

TEST(RemoteClients, DecodeFailureAndAuthorization) {
  TempDir dir;
  // Answers every request with remote_answer.
  RawServer server((dir / "remote.sock").string(), remote_answer);
  auto sock = server.socket_path();
  struct Out {
    rpc::UnaryResult<info::v1::GetProfileResponse> profile = rpc::Status();
    rpc::UnaryResult<gateway::v1::GetMyIpResponse> ip = rpc::Status();
    rpc::UnaryResult<pay::v1::GetActiveSubscriptionResponse> sub = rpc::Status();
  };
  Out o = run([&]() -> asio::awaitable<Out> {
    auto ex = co_await asio::this_coro::executor;
    // One channel shared by clients of three services.
    rpc::Channel ch(ex, rpc::unix_connector(sock));
    Out out;
    info::v1::InfoServiceClient info_client(ch);
    info::v1::GetProfileRequest profile_req;
    out.profile = co_await info_client.get_profile(profile_req);
    gateway::v1::GatewayServiceClient gateway_client(ch);
    gateway::v1::GetMyIpRequest ip_req;
    out.ip = co_await gateway_client.get_my_ip(ip_req);
    // Only this call carries an authorization header.
    rpc::Request<pay::v1::GetActiveSubscriptionRequest> req;
    req.metadata.append("authorization", "Bearer tok");
    pay::v1::PayServiceClient pay_client(ch);
    out.sub = co_await pay_client.get_active_subscription(std::move(req));
    co_return out;
  });
  // The client cannot decode the varint-encoded field 1 and reports Internal, although the server
  // sent status 0.
  ASSERT_FALSE(o.profile.ok());
  EXPECT_EQ(o.profile.error().code(), rpc::Code::Internal);
  EXPECT_EQ(o.profile.error().message(),
            "failed to decode Protobuf message: GetProfileResponse.profile: invalid wire type: Varint (expected "
            "LengthDelimited)");
  ASSERT_TRUE(o.ip.ok());
  // get_my_ip was sent without metadata, so the server echoed "no-auth".
  EXPECT_EQ(o.ip.value().message.ip, "no-auth");
  ASSERT_TRUE(o.sub.ok());
  EXPECT_EQ(o.sub.value().message.variant_name, "Bearer tok");
}

}  // namespace
}  // namespace qorvane::client::v1::test
