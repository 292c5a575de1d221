// Opening gateway clients against the stand-in provider over TLS: address
// fallback, what each failure looks like, time limits, reconnects.

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "api/api_error.hpp"
#include "api/gateway_connect.hpp"
#include "support/provider_fixture.hpp"
#include "qorvane/testing/test_ca.hpp"

namespace qorvane::clientd::api {
namespace {

using test::address;
using test::addresses;
using test::api_error;
using test::AsyncRunner;
using test::ProviderEnv;

// A loopback port with nothing listening.
std::uint16_t closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads which one
  // it chose. The socket is closed without ever listening, so nothing answers on that port
  // afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener that never accepts: TCP connects, TLS never answers.
struct SilentListener {
  // The kernel completes TCP connections into the listen backlog of 16. The socket is never
  // accepted or read, so a TLS handshake sent to it gets no reply. The descriptor stays open until
  // the destructor runs.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};


// Three kinds of bad first address are tried: a closed port, a certificate from another CA, and a
// certificate naming another host. Followed by the good address, each still connects, and the
// client reports the good address. Alone, each fails as a Connect error with the same top message,
// whatever the cause.
TEST(GatewayConnect, FallsBackPastEachKindOfBadAddress) {
  ProviderEnv env;
  // A second provider whose certificate names another host only.
  testing::ProviderOptions misnamed = test::provider_options(env.dir);
  misnamed.ca_dir.clear();
  misnamed.cert_dns_names = {"gateway.invalid"};
  misnamed.cert_ip_addresses = {};
  testing::TestProvider wrong_name(misnamed);
  // A third provider whose certificate comes from another CA.
  testing::ProviderOptions other_ca;
  testing::TestProvider wrong_ca(other_ca);

  struct Case {
    const char* what;
    std::string bad;
  };
  const Case cases[] = {
      {"first address down", fmt::format("https://127.0.0.1:{}", closed_port())},
      {"certificate of another CA", wrong_ca.address()},
      {"certificate for another host name", wrong_name.address()},
  };
  AsyncRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on its own copy of the settings, so the two address lists it sets do not
    // carry over to the next case.
    auto settings = env.settings;
    settings.addresses = addresses({c.bad, env.provider->address()});
    auto client = runner.run(connect_with_fallback(settings));
    ASSERT_TRUE(client.ok()) << client.error().chain_text();
    EXPECT_EQ(client->address.text(), env.provider->address());

    settings.addresses = addresses({c.bad});
    auto failed = runner.run(connect_with_fallback(settings));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(api_error(failed.error()).kind(), ApiError::Kind::Connect);
    EXPECT_EQ(failed.error().message(), "failed to connect to gateway: Failed to connect to gateway");
  }
  // No ListGateways request reaches the provider whose certificate came from another CA.
  EXPECT_EQ(wrong_ca.calls("ListGateways"), 0);
}

// Each of these fails before any connection is opened. A missing CA file fails even when the only
// address is plain http, so the CA file is read whatever scheme the address uses. The final check
// confirms the provider was never connected to.
TEST(GatewayConnect, FailuresBeforeAnyConnection) {
  ProviderEnv env;
  AsyncRunner runner;
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    std::filesystem::path ca;
    std::string text;
  };
  const std::string good = env.provider->address();
  const Case cases[] = {
      {"no addresses", {}, env.settings.ca_path, "failed to connect to gateway: No gateway addresses provided"},
      {"missing CA file", {good, good}, env.dir / "missing.pem", "failed to connect to gateway: Failed to read CA certificate"},
      {"missing CA file, http address", {"http://127.0.0.1:1"}, env.dir / "missing.pem",
       "failed to connect to gateway: Failed to read CA certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = env.settings;
    settings.addresses = addresses(c.addresses);
    settings.ca_path = c.ca;
    auto r = runner.run(connect_with_fallback(settings));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(api_error(r.error()).kind(), ApiError::Kind::Connect);
  }
  // A scheme the channel does not speak (the address itself parses).
  auto ftp = runner.run(connect_to_gateway(env.settings, address("ftp://127.0.0.1:1")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(api_error(ftp.error()).kind(), ApiError::Kind::Connect);
  EXPECT_EQ(ftp.error().message(), "failed to connect to gateway: invalid URI \"ftp://127.0.0.1:1\": unsupported scheme");
  EXPECT_EQ(env.provider->connections(), 0);
}

TEST(GatewayConnect, UnusableCaContentFailsTheConnect) {
  ProviderEnv env;
  AsyncRunner runner;
  auto settings = env.settings;
  // The PEM markers are present but the body is not base64, so the file can be read but not used.
  settings.ca_path = env.dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  auto r = runner.run(connect_with_fallback(settings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api_error(r.error()).kind(), ApiError::Kind::Connect);
}

TEST(GatewayConnect, ConnectTimeLimitEndsASilentPeer) {
  ProviderEnv env;
  SilentListener silent;
  AsyncRunner runner;
  auto settings = env.settings;
  // The 1-second connect limit ends the attempt on the silent listener, so the fallback reaches
  // the provider well within the test.
  settings.connect_timeout = std::chrono::seconds(1);
  settings.addresses = addresses({fmt::format("https://127.0.0.1:{}", silent.port), env.provider->address()});
  auto client = runner.run(connect_with_fallback(settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  EXPECT_EQ(client->address.text(), env.provider->address());
}

// A client gone silent in the middle of its TLS handshake (its packets lost
// with a tunnel that went) holds up only itself at the provider: with a
// handshake limit longer than the next client's connect limit, a connection
// made after the silent one is served all the same.
TEST(GatewayConnect, AHandshakeStalledAtTheProviderHoldsUpNoOtherConnection) {
  testing::ProviderOptions options;
  // The provider allows each handshake 600 seconds, far longer than the client's 30-second connect
  // limit below.
  options.handshake_limit = std::chrono::seconds(600);
  ProviderEnv env(options);
  AsyncRunner runner;
  // A raw socket connects and sends only the start of a handshake. It stays open until the end of
  // the test, so its handshake is still pending while the client connects.
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(env.provider->port());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The first bytes of a ClientHello, and no more.
  const unsigned char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  ASSERT_EQ(::send(stalled, hello_start, sizeof hello_start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello_start));

  auto settings = env.settings;
  settings.connect_timeout = std::chrono::seconds(30);
  auto client = runner.run(connect_with_fallback(settings));
  // The client's success within its 30-second limit shows that the provider served this connection
  // while the stalled one was still pending.
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  auto ip = runner.run(client->get_my_ip());
  EXPECT_TRUE(ip.ok()) << ip.error().chain_text();
  ::close(stalled);
}

TEST(GatewayConnect, RequestTimeLimitEndsASlowCall) {
  ProviderEnv env;
  AsyncRunner runner;
  auto settings = env.settings;
  settings.request_timeout = std::chrono::seconds(1);
  // The provider delays GetMyIp by 30 seconds, well past the 1-second request limit set above.
  env.provider->script("GetMyIp", testing::Script{std::nullopt, std::chrono::seconds(30), false, 1});
  auto client = runner.run(connect_with_fallback(settings));
  ASSERT_TRUE(client.ok());
  auto ip = runner.run(client->get_my_ip());
  ASSERT_FALSE(ip.ok());
  const ApiError& e = api_error(ip.error());
  EXPECT_EQ(e.kind(), ApiError::Kind::Request);
  // Running out of time gives a Request error with DeadlineExceeded, not a Connect error.
  EXPECT_EQ(e.status()->code(), rpc::Code::DeadlineExceeded);
}

// A call that fails for the network (out of time, connection lost) aborts its
// connection, and the next call on any copy opens a new one; a status of the
// provider's own leaves the connection alone.
TEST(GatewayConnect, ACallThatFailsForTheNetworkDropsItsConnection) {
  // Each case uses a fresh provider and keeps a copy of the client made before the failure. The
  // copy's aborted() flag shows whether the failure closed the shared channel. The next call on
  // the copy must succeed in every case. A dropped connection means the provider sees two
  // connections, a status of its own leaves one.
  struct Case {
    const char* name;
    testing::Script script;
    rpc::Code code;
    bool dropped;
  };
  const Case cases[] = {
      {"out of time", testing::Script{std::nullopt, std::chrono::seconds(30), false, 1}, rpc::Code::DeadlineExceeded,
       true},
      {"connection lost", testing::Script{std::nullopt, {}, true, 1}, rpc::Code::Unavailable, true},
      {"refused by the provider", testing::Script{rpc::Status(rpc::Code::NotFound, "no"), {}, false, 1},
       rpc::Code::NotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderEnv env;
    AsyncRunner runner;
    auto settings = env.settings;
    settings.request_timeout = std::chrono::seconds(1);
    auto client = runner.run(connect_with_fallback(settings));
    ASSERT_TRUE(client.ok());
    const GatewayClient copy = *client;
    env.provider->script("GetMyIp", c.script);
    auto failed = runner.run(client->get_my_ip());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(api_error(failed.error()).status()->code(), c.code);
    EXPECT_EQ(copy.channel.aborted(), c.dropped);
    auto again = runner.run(copy.get_my_ip());
    ASSERT_TRUE(again.ok()) << again.error().chain_text();
    // The provider's connection count is checked with test::eventually rather than at once.
    const int expected = c.dropped ? 2 : 1;
    EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == expected; }))
        << env.provider->connections() << " connections";
  }
}

// Two calls on two copies of one client use a single connection. After a call on the copy loses
// that connection, the next call on the original opens a second one, and the provider counts two.
TEST(GatewayConnect, CopiesShareOneConnectionAndADroppedOneIsReopened) {
  ProviderEnv env;
  AsyncRunner runner;
  auto client = runner.run(connect_with_fallback(env.settings));
  ASSERT_TRUE(client.ok());
  GatewayClient copy = *client;
  EXPECT_EQ(copy.address, client->address);
  ASSERT_TRUE(runner.run(client->get_my_ip()).ok());
  ASSERT_TRUE(runner.run(copy.list_gateways(std::nullopt, std::nullopt)).ok());
  EXPECT_EQ(env.provider->connections(), 1);

  env.provider->script("GetMyIp", testing::Script{std::nullopt, {}, true, 1});
  EXPECT_FALSE(runner.run(copy.get_my_ip()).ok());
  auto again = runner.run(client->get_my_ip());
  ASSERT_TRUE(again.ok()) << again.error().chain_text();
  EXPECT_EQ(*again, "127.0.0.1");
  EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == 2; }));
}

TEST(GatewayConnect, AReopenedConnectionReadsTheCaFileAgain) {
  ProviderEnv env;
  AsyncRunner runner;
  auto settings = env.settings;
  // The provider's CA is written to a file that the test can overwrite later.
  settings.ca_path = env.dir.write("trust/ca.pem", env.provider->ca_pem());
  auto client = runner.run(connect_with_fallback(settings));
  ASSERT_TRUE(client.ok());
  // Another CA in the file: the connection that is up stays, a new one fails.
  testing::TestCa other("Other CA");
  // Putting another CA in the file leaves the open connection working, as the next call shows.
  testing::write_file(settings.ca_path, other.cert_pem());
  ASSERT_TRUE(runner.run(client->get_my_ip()).ok());
  env.provider->script("GetMyIp", testing::Script{std::nullopt, {}, true, 1});
  EXPECT_FALSE(runner.run(client->get_my_ip()).ok());
  // The first failure is the lost connection. This second one is the new connection being refused
  // under the other CA now in the file.
  EXPECT_FALSE(runner.run(client->get_my_ip()).ok());
  // The provider's CA back: the next connection succeeds.
  testing::write_file(settings.ca_path, env.provider->ca_pem());
  // With the provider's CA back in the file, the next call opens a new connection and succeeds.
  auto ip = runner.run(client->get_my_ip());
  ASSERT_TRUE(ip.ok()) << ip.error().chain_text();
}

// Both fallback runs try the closed port and end at the provider. Each run opens its own
// connection, so the provider counts two.
TEST(GatewayConnect, EveryFallbackStartsAtTheFirstAddress) {
  ProviderEnv env;
  AsyncRunner runner;
  auto settings = env.settings;
  const std::string down = fmt::format("https://127.0.0.1:{}", closed_port());
  settings.addresses = addresses({down, env.provider->address()});
  for (int i = 0; i < 2; ++i) {
    auto client = runner.run(connect_with_fallback(settings));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->address.text(), env.provider->address());
  }
  EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == 2; }));
}

}  // namespace
}  // namespace qorvane::clientd::api
