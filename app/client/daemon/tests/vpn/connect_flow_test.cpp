#include "daemon/app/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "api/api_error.hpp"
#include "daemon/app/account.hpp"
#include "daemon/app/connect_error.hpp"
#include "daemon/app/connection_end.hpp"
#include "daemon/app/gateway_cache.hpp"
#include "daemon/app/subsystems.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "adapters/wg/nt_wireguard.hpp"
#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "support/fake_wireguard.hpp"
#include "support/log_capture.hpp"
#include "support/provider_fixture.hpp"
#include "support/vpn_fakes.hpp"

namespace qorvane::clientd::app {
namespace {

using namespace std::chrono_literals;
using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;
using killswitch::FirewallPolicy;
using vpn::IpAddress;
using vpn::VpnState;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "https://127.0.0.1:1234" -> "127.0.0.1:1234"
std::string without_scheme(const std::string& address) { return address.substr(address.find("://") + 3); }

gateway::v1::ConnectVpnResponse gateway_reply(std::vector<std::uint8_t> address, std::string endpoint,
                                              std::uint32_t port = 51820);

// The provider's ConnectVpn of one attempt: says it is `waiting`, then holds
// its answer until `release` (at most a minute).
auto held_connect_call(std::atomic<bool>& waiting, std::atomic<bool>& release) {
  return [&waiting, &release](const api::GatewayClient&, gateway::v1::ConnectVpnRequest, std::string)
             -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
    waiting = true;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 6000 && !release; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return gateway_reply({10, 9, 9, 9}, "127.0.0.3");
  };
}

class ConnectFlowTest : public ::testing::Test {
 public:
  ConnectFlowTest() {
    auto issued = env.provider->issue_tokens("demo@example.net", now_secs() + 3600, now_secs() + 86400);
    token = issued.access_token;
    auth = std::make_shared<auth::AuthManager>(env.settings, client_common::AuthStore(env.dir / "tokens.json"));
    auth->state = client_common::AuthState{"demo@example.net",
                                           {issued.access_token, issued.refresh_token, issued.access_expires_at,
                                            issued.refresh_expires_at}};
    static_bypass = vpn::resolve_gateway_bypass(env.settings.addresses).value();
    auto fw = std::make_unique<test::FakeFirewall>();
    firewall = fw->shared;
    kill_switch = std::make_shared<killswitch::KillSwitch>(static_bypass, std::move(fw));
    EXPECT_TRUE(kill_switch->configure(true, false).ok());
    firewall->applied.clear();
    firewall->applies_seen = 0;
    auto dns_adapter = std::make_unique<test::FakeDns>();
    dns = dns_adapter->shared;
    vpn = std::make_shared<vpn::VpnManager>(wg);
    state = std::make_unique<ServiceState>(auth, kill_switch, std::move(dns_adapter), env.settings, vpn, nullptr);
    dns->on_revert = [this] {
      std::lock_guard lock(wg->shared->mutex);
      tunnels_at_revert.push_back(wg->shared->live_tunnels);
    };
  }

  ~ConnectFlowTest() override {
    // The cached channel goes on the runner's loop, where its connection lives.
    if (state) runner.run(invalidate_gateway_client(*state));
  }

  common::Result<client::v1::ConnectVpnResponse> connect(std::string id) {
    return runner.run(establish_connection(*state, std::move(id)));
  }

  // blocked / connecting / connected, for each policy applied since the fixture was built.
  std::vector<std::string> policy_kinds() {
    std::vector<std::string> out;
    for (const auto& p : firewall->applied) {
      out.push_back(p.tunnel_interface ? "connected" : p.bypass == static_bypass ? "blocked" : "connecting");
    }
    return out;
  }

  // What DisconnectVpn does to the VPN manager and the kill switch.
  void disconnect() {
    auto generation = vpn->disconnect();
    ASSERT_TRUE(generation.ok()) << generation.error().message();
    EXPECT_TRUE(kill_switch->apply_disconnected(vpn->while_current(generation.value())).ok());
  }

  void expect_rolled_back(const char* name) {
    EXPECT_EQ(vpn->state(), VpnState::Disconnected) << name;
    EXPECT_FALSE(vpn->connection_info()) << name;
    EXPECT_EQ(wg->shared->live_tunnels, 0) << name;
  }

  test::ProviderEnv env;
  test::AsyncRunner runner;
  std::string token;
  std::shared_ptr<auth::AuthManager> auth;
  std::vector<BypassEndpoint> static_bypass;
  std::shared_ptr<test::FakeFirewall::Shared> firewall;
  std::shared_ptr<killswitch::KillSwitch> kill_switch;
  std::shared_ptr<test::FakeDns::Shared> dns;
  std::shared_ptr<test::FakeWireGuard> wg = std::make_shared<test::FakeWireGuard>();
  std::shared_ptr<vpn::VpnManager> vpn;
  std::unique_ptr<ServiceState> state;
  std::vector<int> tunnels_at_revert;  // live tunnels at each DNS revert
};

TEST_F(ConnectFlowTest, EachGatewayChoiceConnectsAndProbes) {
  const std::string own = env.provider->address();
  const std::uint16_t port = env.provider->port();
  struct Case {
    std::string id;
    int list_calls;
  };
  const Case cases[] = {{"", 0}, {without_scheme(own), 0}, {"de-fra-1", 1}};
  for (const auto& c : cases) {
    env.provider->clear_scripts();
    const int lists_before = env.provider->calls("ListGateways");
    const int connects_before = env.provider->calls("ConnectVpn");
    firewall->applied.clear();
    dns->configured.clear();

    test::LogCapture logs;
    auto reply = connect(c.id);
    ASSERT_TRUE(reply.ok()) << c.id << ": " << reply.error().chain_text();
    EXPECT_EQ(reply->server_id, c.id);
    EXPECT_EQ(reply->assigned_ip, "10.8.0.2");
    EXPECT_EQ(reply->external_ip, "127.0.0.1");
    EXPECT_EQ(env.provider->calls("ListGateways") - lists_before, c.list_calls) << c.id;
    EXPECT_EQ(env.provider->calls("ConnectVpn") - connects_before, 1) << c.id;

    EXPECT_EQ(vpn->state(), VpnState::Connected);
    auto info = vpn->connection_info().value();
    EXPECT_EQ(info.server_id, c.id);
    EXPECT_EQ(info.interface, "qorvane0");
    EXPECT_EQ(info.external_ip, "127.0.0.1");
    EXPECT_EQ(info.endpoint, "127.0.0.1");
    EXPECT_EQ(info.endpoint_port, 51820);

    // Tunnel configuration as handed to the adapter.
    const auto& tc = wg->shared->connects.back();
    EXPECT_EQ(tc.gateway_public_key, adapters::wg::Bytes(32, 0x42));
    EXPECT_EQ(tc.assigned_ip, vpn::Ipv4Address(10, 8, 0, 2));
    EXPECT_EQ(tc.persistent_keepalive, 25u);

    // Kill switch: the gateway (API port over TCP, WireGuard port over UDP), then the endpoint, then connected.
    ASSERT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "connecting", "connected"})) << c.id;
    const IpAddress loopback = *IpAddress::parse("127.0.0.1");
    EXPECT_EQ(firewall->applied[0].bypass, (std::vector<BypassEndpoint>{{port, loopback, BypassProtocol::Tcp},
                                                                       {51820, loopback, BypassProtocol::Udp}}));
    EXPECT_EQ(firewall->applied[1].bypass, (std::vector<BypassEndpoint>{{51820, loopback, BypassProtocol::Udp}}));
    EXPECT_EQ(firewall->applied[2].tunnel_interface, "qorvane0");

    // DNS: the first host of the assigned address's /18.
    ASSERT_EQ(dns->configured.size(), 1u);
    EXPECT_EQ(dns->configured[0], (std::pair<std::string, std::vector<std::string>>{"qorvane0", {"10.8.0.1"}}));

    // The bearer token went over TLS with the connect call only.
    const auto received = env.provider->received();
    for (const auto& call : received) {
      if (call.path != "/qorvane.gateway.v1.GatewayService/ConnectVpn") continue;
      EXPECT_TRUE(call.tls);
      EXPECT_EQ(call.metadata.get("authorization"), "Bearer " + token);
    }

    // The cache was dropped and refilled by the probe with the connect address.
    EXPECT_EQ(logs.count("VPN connected; invalidating cached gateway client before post-connect API calls: address=" +
                         own),
              1)
        << logs.text();
    EXPECT_EQ(state->gateway_client.current()->address.text(), own);
    EXPECT_EQ(logs.count(c.id.empty() ? "Creating uncached gateway client" :
                                        "Creating uncached gateway client: address=" + own),
              c.id.empty() ? 0 : 1);

    // Next case starts disconnected.
    disconnect();
    runner.run(invalidate_gateway_client(*state));
  }
}

TEST_F(ConnectFlowTest, FailuresRollBackToTheBlockedPolicy) {
  struct Case {
    const char* name;
    std::function<std::string(ConnectFlowTest&)> setup;  // returns the server id
    std::string error;                                    // outermost text (a prefix)
    std::vector<std::string> policies;
    std::optional<api::ApiError::Kind> api_kind = std::nullopt;
    const char* log = "";
  };
  const Case cases[] = {
      {"unknown gateway id", [](ConnectFlowTest&) { return std::string("zz-none-1"); }, "Unknown gateway ID: zz-none-1",
       {}},
      {"gateway list fails",
       [](ConnectFlowTest& t) {
         t.env.provider->script("ListGateways", {rpc::Status(rpc::Code::Unavailable, "down")});
         return std::string("de-fra-1");
       },
       "list_gateways request failed", {}, api::ApiError::Kind::Request},
      {"gateway address cannot be resolved", [](ConnectFlowTest&) { return std::string("https://no-such-host.invalid"); },
       "failed to resolve gateway address: https://no-such-host.invalid", {}},
      {"connecting policy refused",
       [](ConnectFlowTest& t) {
         t.firewall->fail_applies = {0};
         return std::string();
       },
       "apply connecting firewall policy", {"blocked"}},
      {"gateway does not answer", [](ConnectFlowTest&) { return std::string("https://127.0.0.1:1"); },
       "failed to connect to gateway", {"connecting", "blocked"}, api::ApiError::Kind::Connect},
      // Nobody signed in: the firewall is never opened towards the address asked for.
      {"not signed in",
       [](ConnectFlowTest& t) {
         t.auth->state.reset();
         return std::string("203.0.113.9");
       },
       "Not logged in", {}},
      {"refresh token expired",
       [](ConnectFlowTest& t) {
         t.auth->state->tokens.refresh_expires_at = now_secs() - 10;
         return std::string("203.0.113.9");
       },
       "Refresh token expired, please login again", {}},
      {"connect call unauthenticated",
       [](ConnectFlowTest& t) {
         t.env.provider->script("ConnectVpn", {rpc::Status(rpc::Code::Unauthenticated, "expired")});
         return std::string();
       },
       "connect_vpn request requires access token refresh", {"connecting", "blocked"}, api::ApiError::Kind::Auth},
      {"connect call refused",
       [](ConnectFlowTest& t) {
         t.env.provider->script("ConnectVpn", {rpc::Status(rpc::Code::ResourceExhausted, "full")});
         return std::string();
       },
       "connect_vpn request failed", {"connecting", "blocked"}, api::ApiError::Kind::Request},
      {"endpoint policy refused",
       [](ConnectFlowTest& t) {
         t.firewall->fail_applies = {1};
         return std::string();
       },
       "apply connecting firewall policy", {"connecting", "blocked"}},
      {"endpoint policy refused and so is the block",
       [](ConnectFlowTest& t) {
         t.firewall->fail_applies = {1, 2};
         return std::string();
       },
       "apply connecting firewall policy", {"connecting"}, std::nullopt,
       "Failed to restore the blocked kill switch state after a failed connect: apply blocked firewall policy"},
      {"tunnel fails",
       [](ConnectFlowTest& t) {
         t.wg->shared->fail_with = "create WireGuard interface: Failed to load WireGuard library: gone";
         return std::string();
       },
       "create WireGuard interface: Failed to load WireGuard library: gone", {"connecting", "connecting", "blocked"},
       std::nullopt, "WireGuard connection setup failed after gateway connect: create WireGuard interface"},
      {"connected policy refused",
       [](ConnectFlowTest& t) {
         t.firewall->fail_applies = {2};
         return std::string();
       },
       "apply connected firewall policy", {"connecting", "connecting", "blocked"}, std::nullopt,
       "Failed to apply connected kill switch state"},
      {"dns fails",
       [](ConnectFlowTest& t) {
         t.dns->fail_configure = "netsh interface ip set dns name=qorvane0 static 10.8.0.1 primary failed: nope";
         return std::string();
       },
       "netsh interface ip set dns name=qorvane0 static 10.8.0.1 primary failed: nope",
       {"connecting", "connecting", "connected", "blocked"}, std::nullopt,
       "Failed to configure VPN DNS: interface=qorvane0, server=10.8.0.1, error=netsh"},
  };
  for (const auto& c : cases) {
    env.provider->clear_scripts();
    firewall->applied.clear();
    firewall->applies_seen = 0;
    firewall->fail_applies.clear();
    wg->shared->fail_with.reset();
    dns->fail_configure.reset();
    dns->reverted.clear();
    tunnels_at_revert.clear();
    const auto saved_auth = auth->state;
    const int keypairs_before = wg->shared->keypairs;
    const std::string id = c.setup(*this);

    test::LogCapture logs;
    auto reply = connect(id);
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().message().rfind(c.error, 0), 0u) << c.name << ": " << reply.error().chain_text();
    EXPECT_EQ(policy_kinds(), c.policies) << c.name;
    if (c.api_kind) {
      const auto* api = reply.error().find<api::ApiError>();
      ASSERT_NE(api, nullptr) << c.name;
      EXPECT_EQ(api->kind(), *c.api_kind) << c.name;
    }
    if (*c.log) {
      EXPECT_EQ(logs.count(c.log), 1) << c.name << "\n" << logs.text();
    }
    EXPECT_EQ(dns->reverted.size(), dns->fail_configure ? 1u : 0u) << c.name;
    // The DNS goes back while the interface is still there.
    EXPECT_EQ(tunnels_at_revert, dns->fail_configure ? std::vector<int>{1} : std::vector<int>{}) << c.name;
    if (c.policies.empty() && c.api_kind == std::nullopt && reply.error().find<api::AuthError>() != nullptr) {
      EXPECT_EQ(wg->shared->keypairs, keypairs_before) << c.name;  // refused before anything changed
    }
    expect_rolled_back(c.name);
    auth->state = saved_auth;
  }
  // After a failed DNS step the DNS lock is free again.
  EXPECT_TRUE(state->dns_mutex.try_lock().has_value());
}

TEST_F(ConnectFlowTest, PlainHttpGatewayIsRefusedBeforeAnythingIsSent) {
  const std::string http = "http://" + without_scheme(env.provider->address());
  for (const std::string& id : {http, std::string("HTTP://127.0.0.1:9"), std::string("grpc://127.0.0.1:9"),
                                std::string(4096, 'a')}) {
    auto reply = connect(id);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message().rfind("Invalid server ID", 0), 0u) << reply.error().message();
    EXPECT_TRUE(policy_kinds().empty());
    expect_rolled_back(id.substr(0, 40).c_str());
  }
  EXPECT_TRUE(env.provider->received().empty());
}

TEST_F(ConnectFlowTest, ConcurrentConnectsLetOneThrough) {
  env.provider->script("ConnectVpn", {std::nullopt, 300ms});
  std::atomic<int> ok{0};
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = connect("");
      std::lock_guard lock(mutex);
      if (r.ok()) ++ok;
      else errors.push_back(r.error().message());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(errors, (std::vector<std::string>(2, "Already connected or connecting")));
  EXPECT_EQ(env.provider->calls("ConnectVpn"), 1);
  EXPECT_EQ(wg->shared->connects.size(), 1u);
  EXPECT_EQ(vpn->state(), VpnState::Connected);
  // A connect while connected changes nothing and makes no key pair.
  const int keypairs = wg->shared->keypairs;
  EXPECT_EQ(connect("").error().message(), "Already connected or connecting");
  EXPECT_EQ(vpn->state(), VpnState::Connected);
  EXPECT_EQ(wg->shared->keypairs, keypairs);
}

TEST_F(ConnectFlowTest, CallerLeavingMidConnectRollsBack) {
  env.provider->script("ConnectVpn", {std::nullopt, 30s});
  // A chosen address: the request's client is its own, not the cache's.
  const std::string id = without_scheme(env.provider->address());
  {
    auto io = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(
        *io,
        [this, id]() -> boost::asio::awaitable<void> {
          auto r = co_await establish_connection(*state, id);
          (void)r;
        },
        boost::asio::detached);
    std::thread t([&] { io->run(); });
    for (int i = 0; i < 6000 && env.provider->calls("ConnectVpn") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(env.provider->calls("ConnectVpn"), 1);
    EXPECT_EQ(vpn->state(), VpnState::Connecting);
    io->stop();
    t.join();
    test::LogCapture logs;
    io.reset();  // the request's coroutine is destroyed where it waits
    EXPECT_EQ(logs.count("Connect request ended before it finished; rolling back"), 1);
  }
  expect_rolled_back("caller left");
  EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "blocked"}));
  env.provider->clear_scripts();
  auto again = connect(id);
  EXPECT_TRUE(again.ok()) << again.error().chain_text();
}

TEST_F(ConnectFlowTest, DisconnectDuringConnectStopsTheTunnel) {
  env.provider->script("ConnectVpn", {std::nullopt, 500ms});
  std::thread stop([&] {
    for (int i = 0; i < 6000 && env.provider->calls("ConnectVpn") == 0; ++i) std::this_thread::sleep_for(10ms);
    disconnect();
  });
  auto reply = connect("");
  stop.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), vpn::ATTEMPT_ENDED);
  EXPECT_TRUE(wg->shared->connects.empty());
  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
  // The disconnect's blocked policy is the last word: the ended attempt applies nothing more.
  EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "blocked"}));
}

TEST_F(ConnectFlowTest, DisconnectWhileTheTunnelIsBuiltEndsTheAttempt) {
  wg->shared->while_building = [this] {
    {
      std::lock_guard lock(wg->shared->mutex);
      wg->shared->while_building = nullptr;
    }
    disconnect();
  };
  auto reply = connect("");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), vpn::ATTEMPT_ENDED);
  // The tunnel built meanwhile is gone, no DNS was set, no connected policy came after the block.
  EXPECT_EQ(wg->shared->connects.size(), 1u);
  EXPECT_EQ(wg->shared->live_tunnels, 0);
  EXPECT_TRUE(dns->configured.empty());
  EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "connecting", "blocked"}));
  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
  EXPECT_FALSE(vpn->connection_info());
}

TEST_F(ConnectFlowTest, AStaleConnectLeavesANewerConnectionAlone) {
  // Connect A waits for its provider's answer; the user disconnects and
  // connect B completes; then A's answer arrives.
  std::atomic<bool> a_waiting{false}, release_a{false};
  ConnectOptions stale;
  stale.connect_call = held_connect_call(a_waiting, release_a);
  std::optional<common::Result<client::v1::ConnectVpnResponse>> a_reply;
  std::thread a([&] { a_reply = runner.run(establish_connection(*state, "", stale)); });
  ASSERT_TRUE(test::eventually([&] { return a_waiting.load(); }));
  disconnect();
  auto b = connect("");
  ASSERT_TRUE(b.ok()) << b.error().chain_text();
  const auto b_info = vpn->connection_info();
  const std::size_t policies_after_b = firewall->applied.size();
  release_a = true;
  a.join();

  ASSERT_TRUE(a_reply.has_value());
  ASSERT_FALSE(a_reply->ok());
  EXPECT_EQ(a_reply->error().message(), vpn::ATTEMPT_ENDED);
  EXPECT_EQ(vpn->state(), VpnState::Connected);
  EXPECT_EQ(vpn->connection_info(), b_info);
  EXPECT_EQ(vpn->connection_info()->endpoint, "127.0.0.1");
  EXPECT_EQ(firewall->applied.size(), policies_after_b);
  EXPECT_EQ(policy_kinds().back(), "connected");
  EXPECT_EQ(wg->shared->live_tunnels, 1);
}

// Connect A waits for its provider's answer; the user disconnects and
// connect B begins and waits for its own answer; then A's answer arrives:
// A says that a disconnect ended it, whatever B's connection holds so far
// (no WireGuard endpoint yet), and B goes on to connect.
TEST_F(ConnectFlowTest, AStaleConnectBesideANewerOneStillConnectingSaysItWasEnded) {
  std::atomic<bool> a_waiting{false}, release_a{false}, b_waiting{false}, release_b{false};
  ConnectOptions stale;
  stale.connect_call = held_connect_call(a_waiting, release_a);
  ConnectOptions newer;
  newer.connect_call = held_connect_call(b_waiting, release_b);
  std::optional<common::Result<client::v1::ConnectVpnResponse>> a_reply, b_reply;
  std::thread a([&] { a_reply = runner.run(establish_connection(*state, "", stale)); });
  ASSERT_TRUE(test::eventually([&] { return a_waiting.load(); }));
  disconnect();
  std::thread b([&] { b_reply = runner.run(establish_connection(*state, "", newer)); });
  ASSERT_TRUE(test::eventually([&] { return b_waiting.load(); }));
  release_a = true;
  a.join();
  release_b = true;
  b.join();

  ASSERT_TRUE(a_reply.has_value());
  ASSERT_FALSE(a_reply->ok());
  EXPECT_EQ(a_reply->error().message(), vpn::ATTEMPT_ENDED);
  ASSERT_TRUE(b_reply.has_value());
  EXPECT_TRUE(b_reply->ok()) << b_reply->error().chain_text();
  EXPECT_EQ(vpn->state(), VpnState::Connected);
  EXPECT_EQ(policy_kinds().back(), "connected");
  EXPECT_EQ(wg->shared->live_tunnels, 1);
}

// A disconnect while the connect's call is on the wire drops the gateway
// connection under it: the call fails for its connection, and the connect
// says that the disconnect ended it.
TEST_F(ConnectFlowTest, AConnectWhoseCallADisconnectCutSaysItWasEnded) {
  std::atomic<bool> waiting{false}, disconnected{false};
  ConnectOptions options;
  options.connect_call = [&](const api::GatewayClient&, gateway::v1::ConnectVpnRequest, std::string)
      -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
    waiting = true;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 6000 && !disconnected; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return common::Error("connection closed: channel aborted");
  };
  std::optional<common::Result<client::v1::ConnectVpnResponse>> reply;
  std::thread connecting([&] { reply = runner.run(establish_connection(*state, "", options)); });
  ASSERT_TRUE(test::eventually([&] { return waiting.load(); }));
  disconnect();
  disconnected = true;
  connecting.join();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->error().message(), vpn::ATTEMPT_ENDED);
  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
}

// The daemon's stop ends a connect wherever it waits: the wait ends at once,
// the attempt rolls back (its DNS, its tunnel, the blocked policy) and the
// connect fails with "The daemon is stopping".
TEST_F(ConnectFlowTest, TheDaemonsStopEndsAConnectWhereverItWaitsAndRollsItBack) {
  struct Case {
    const char* name;
    // Arranges the case (the stop comes from within, or from `stop_when` on another thread).
    std::function<ConnectOptions(ConnectFlowTest&)> setup;
    std::vector<std::string> policies;
    std::size_t tunnels_built;
    std::size_t dns_set;  // and reverted, while the tunnel was there
  };
  // Answers ConnectVpn at once.
  const auto answering = [](ConnectOptions& options) {
    options.connect_call = [](const api::GatewayClient&, gateway::v1::ConnectVpnRequest, std::string)
        -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
      co_return gateway_reply({10, 8, 0, 2}, "127.0.0.1");
    };
  };
  std::optional<common::AsyncMutex::Guard> refresh_on_the_wire;
  const Case cases[] = {
      {"before it begins",
       [](ConnectFlowTest& t) {
         t.state->stopping.cancel();
         return ConnectOptions{};
       },
       {}, 0, 0},
      {"waiting for the gateway's ConnectVpn",
       [](ConnectFlowTest& t) {
         ConnectOptions options;
         options.connect_call = [&t](const api::GatewayClient&, gateway::v1::ConnectVpnRequest, std::string)
             -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
           t.state->stopping.cancel();
           boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, 5s);
           co_await slow.async_wait(boost::asio::use_awaitable);
           co_return gateway_reply({10, 8, 0, 2}, "127.0.0.1");
         };
         return options;
       },
       {"connecting", "blocked"}, 0, 0},
      {"waiting for a token refresh on the wire to end before it narrows the policy to the endpoint",
       [&answering, &refresh_on_the_wire](ConnectFlowTest& t) {
         refresh_on_the_wire = t.auth->refresh_lock.try_lock();
         ConnectOptions options;
         answering(options);
         // Only the stop ends this wait.
         options.refresh_wait = std::chrono::hours(1);
         return options;
       },
       {"connecting", "blocked"}, 0, 0},
      {"during the probe through the new tunnel",
       [&answering](ConnectFlowTest&) {
         ConnectOptions options;
         answering(options);
         options.probe = ProbeOps::real();
         options.probe.reconnect = [](ServiceState& state, client_common::GatewayAddress)
             -> boost::asio::awaitable<common::Result<api::GatewayClient>> {
           state.stopping.cancel();
           co_return common::Error("no answer through the tunnel");
         };
         return options;
       },
       {"connecting", "connecting", "connected", "blocked"}, 1, 1},
  };
  // The gateway connections live on the runner's loop, as on the daemon's runtime loop.
  state->gateway_settings.executor = runner.loop();
  for (const Case& c : cases) {
    state->stopping = common::CancellationToken();
    firewall->applied.clear();
    dns->configured.clear();
    dns->reverted.clear();
    tunnels_at_revert.clear();
    const std::size_t built_before = wg->shared->connects.size();
    const int keypairs_before = wg->shared->keypairs;
    ConnectOptions options = c.setup(*this);
    test::LogCapture logs;

    std::optional<common::Result<client::v1::ConnectVpnResponse>> reply;
    std::atomic<bool> done{false};
    // On one thread of its own, as on a connection loop of the daemon.
    auto connect_on = [](ServiceState& st, ConnectOptions opts,
                         std::optional<common::Result<client::v1::ConnectVpnResponse>>& out)
        -> boost::asio::awaitable<void> { out = co_await establish_connection(st, "", std::move(opts)); };
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, connect_on(*state, options, reply), boost::asio::detached);
    std::thread connecting([&] {
      loop.run();
      done = true;
    });
    // A connect stopped before it began makes no key pair.
    const bool began = refresh_on_the_wire.has_value();
    if (refresh_on_the_wire) {
      // The stop comes while the attempt waits for the refresh, before it narrows the policy.
      EXPECT_TRUE(test::eventually([&] {
        return logs.peek().find("Waiting for the token refresh on the wire") != std::string::npos;
      })) << c.name;
      state->stopping.cancel();
      EXPECT_TRUE(test::eventually([&] { return done.load(); })) << c.name << ": still waiting for the refresh";
      refresh_on_the_wire.reset();
    }
    connecting.join();

    ASSERT_TRUE(reply.has_value());
    if (reply->ok()) {
      ADD_FAILURE() << c.name << ": connected after the stop";
      disconnect();
      continue;
    }
    EXPECT_EQ(reply->error().message(), "The daemon is stopping") << c.name << ": " << reply->error().chain_text();
    const auto* kind = reply->error().find<ConnectRefusal>();
    EXPECT_TRUE(kind != nullptr && *kind == ConnectRefusal::DaemonStopping) << c.name;
    EXPECT_EQ(policy_kinds(), c.policies) << c.name;
    EXPECT_EQ(wg->shared->connects.size() - built_before, c.tunnels_built) << c.name;
    EXPECT_EQ(dns->configured.size(), c.dns_set) << c.name;
    EXPECT_EQ(dns->reverted.size(), c.dns_set) << c.name;
    EXPECT_EQ(tunnels_at_revert, std::vector<int>(c.dns_set, 1)) << c.name;
    if (c.policies.empty() && !began) {
      EXPECT_EQ(wg->shared->keypairs, keypairs_before) << c.name;
    }
    expect_rolled_back(c.name);
  }
  // Nothing of a stopped attempt holds the refreshes or the DNS back.
  EXPECT_TRUE(auth->refresh_lock.try_lock().has_value());
  EXPECT_TRUE(state->dns_mutex.try_lock().has_value());
}

TEST_F(ConnectFlowTest, AccountDetails) {
  auto info = runner.run(fetch_account_info(*state));
  ASSERT_TRUE(info.ok()) << info.error().chain_text();
  EXPECT_EQ(info->email, "demo@example.net");
  EXPECT_EQ(info->display_name, "Demo User");
  EXPECT_FALSE(info->subscription_status.empty());
  const auto received = env.provider->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/qorvane.info.v1.InfoService/GetProfile");
  EXPECT_EQ(received[1].path, "/qorvane.pay.v1.PayService/GetActiveSubscription");
  for (const auto& call : received) EXPECT_EQ(call.metadata.get("authorization"), "Bearer " + token);

  // UNAUTHENTICATED on the profile: no subscription call, the client stays cached.
  env.provider->script("GetProfile", {rpc::Status(rpc::Code::Unauthenticated, "expired")});
  auto denied = runner.run(fetch_account_info(*state));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().find<api::ApiError>()->kind(), api::ApiError::Kind::Auth);
  EXPECT_EQ(env.provider->calls("GetActiveSubscription"), 1);
  EXPECT_TRUE(state->gateway_client.current().has_value());

  // A subscription failure fails the whole request.
  env.provider->script("GetActiveSubscription", {rpc::Status(rpc::Code::NotFound, "none")});
  auto missing = runner.run(fetch_account_info(*state));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().find<api::ApiError>()->status()->code(), rpc::Code::NotFound);

  // Nobody signed in: no gateway connection and no remote call.
  runner.run(invalidate_gateway_client(*state));
  auth->state.reset();
  const auto calls_before = env.provider->received().size();
  auto signed_out = runner.run(fetch_account_info(*state));
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "Not logged in");
  EXPECT_FALSE(state->gateway_client.current().has_value());
  EXPECT_EQ(env.provider->received().size(), calls_before);
}

// The routes change when the tunnel comes up and when it goes: the sign-in
// connection, made before, is dropped by abort with the cached client, and
// the next sign-in or refresh connects afresh.
TEST_F(ConnectFlowTest, ConnectAndDisconnectDropTheSignInConnection) {
  auto before = runner.run(auth->own_client());
  ASSERT_TRUE(before.ok()) << before.error().chain_text();
  auto reply = connect("");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_TRUE(before->channel.aborted());
  EXPECT_FALSE(auth->gateway_client.current().has_value());

  auto inside = runner.run(auth->own_client());
  ASSERT_TRUE(inside.ok());
  EXPECT_FALSE(inside->channel.aborted());
  runner.run(invalidate_gateway_client(*state));  // what the disconnect does once the tunnel is gone
  EXPECT_TRUE(inside->channel.aborted());
  EXPECT_FALSE(auth->gateway_client.current().has_value());
  EXPECT_FALSE(state->gateway_client.current().has_value());
}

// A read whose connection fails for the network while the daemon changes its
// routes (before the change has dropped the connections it made dead, or by
// that drop, or only once a change that drops nothing at its end, as a
// disconnect's, has ended) is made again on a fresh connection once the
// change is complete, also when the changes that follow cut it again, up to
// kReadAttempts tries; other failures are handed on as they are.
TEST_F(ConnectFlowTest, AReadCutByAChangeOfTheRoutesIsMadeAgainOnceTheChangeIsDone) {
  enum class Cut { DuringTheChange, ByTheChangesDrop, AfterTheChangeEnded, WithoutAChange, NotForTheNetwork };
  struct Case {
    const char* name;
    Cut cut;
    int cuts;  // the first calls that are cut
    int calls;
  };
  const Case cases[] = {
      {"failed while the routes change, before their drop", Cut::DuringTheChange, 1, 2},
      {"dropped by the change", Cut::ByTheChangesDrop, 1, 2},
      {"dropped by three changes in a row", Cut::ByTheChangesDrop, 3, 4},
      {"dropped by every change", Cut::ByTheChangesDrop, 100, kReadAttempts},
      {"made during a disconnect, after its drop, and failed once it had ended", Cut::AfterTheChangeEnded, 1, 2},
      {"failed for the network, no change", Cut::WithoutAChange, 1, 1},
      {"refused by the provider during a change", Cut::NotForTheNetwork, 1, 1},
  };
  for (const Case& c : cases) {
    RouteChange change;
    if (c.cut == Cut::DuringTheChange || c.cut == Cut::NotForTheNetwork || c.cut == Cut::AfterTheChangeEnded) {
      change = runner.run(RouteChange::begin(*state));
    }
    // A disconnect drops the connections before its policy goes in, and
    // nothing at its end.
    if (c.cut == Cut::AfterTheChangeEnded) drop_gateway_connections(*state);
    std::atomic<int> calls{0};
    std::atomic<bool> changing_at_second_call{false};
    auto read = [&](const api::GatewayClient& client) -> boost::asio::awaitable<common::Result<int>> {
      const int n = ++calls;
      if (n == 2) changing_at_second_call = state->route_changes_under_way.load() > 0;
      if (n > c.cuts) co_return 7;
      if (c.cut == Cut::ByTheChangesDrop) drop_gateway_connections(*state);
      if (c.cut == Cut::AfterTheChangeEnded) change.end();
      // What a call that fails for the network does to its connection.
      if (c.cut != Cut::NotForTheNetwork) client.channel.abort();
      co_return common::Error("connection closed: Connection reset by peer");
    };
    test::LogCapture logs;
    common::Result<int> out = common::Error("not run");
    std::thread reader([&] { out = runner.run(read_on_gateway(*state, read)); });
    EXPECT_TRUE(test::eventually([&] { return calls.load() >= 1; })) << c.name;
    // The change ends once the read has failed and been found cut by it.
    if (c.cut == Cut::DuringTheChange) {
      EXPECT_TRUE(logs.wait_for("A change of the routes ended a call on the cached gateway connection; making it again",
                                1, 30s))
          << c.name;
    }
    if (c.cut != Cut::AfterTheChangeEnded) change.end();
    reader.join();
    EXPECT_EQ(calls.load(), c.calls) << c.name;
    EXPECT_EQ(out.ok(), c.calls > c.cuts) << c.name;
    EXPECT_FALSE(changing_at_second_call.load()) << c.name;
  }
}

// A refresh of a due token, its answer written to the token file on `files`:
// the authentication manager then keeps the refresh's connection.
void refresh_once(ConnectFlowTest& t, boost::asio::thread_pool& files) {
  t.auth->token_store = client_common::AuthStore(t.env.dir / "tokens.json", files);
  t.auth->state->tokens.access_expires_at = now_secs() - 5;  // due
  ASSERT_TRUE(t.runner.run(t.auth->refresh_access_token()).ok());
}

// A read whose connection died on its own (a gateway gone silent or moved, no
// change of the routes) lets the authentication manager's kept connections
// (the sign-in's and the refresh's) to the same address go too: the next
// refresh or sign-in connects afresh, and so looks the name up again, rather
// than wait out its call on a dead one. Those to another address stay.
TEST_F(ConnectFlowTest, AReadThatDiesWithItsConnectionLetsTheSignInConnectionsToThatAddressGo) {
  boost::asio::thread_pool files(1);  // the token file's writes
  test::ProviderEnv other;            // another gateway, at another address
  ASSERT_FALSE(other.settings.addresses.front() == env.settings.addresses.front());
  // The connection `get` keeps, made to the read's address or to the other one.
  auto kept_to = [&](bool same, auto get) -> std::optional<api::GatewayClient> {
    auth->gateway_settings = same ? env.settings : other.settings;
    auto client = runner.run(get());
    auth->gateway_settings = env.settings;
    if (!client.ok()) return std::nullopt;
    return std::move(client).value();
  };
  struct Case {
    const char* name;
    bool sign_in_same;
    bool refresh_same;
  };
  const Case cases[] = {
      {"both to the read's address", true, true},
      {"both to another address", false, false},
      {"the sign-in's to the read's, the refresh's to another", true, false},
      {"the sign-in's to another, the refresh's to the read's", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth->gateway_client.drop();
    auth->refresh_client.drop();
    std::optional<api::GatewayClient> refresh;
    if (c.refresh_same) {
      // The connection a refresh of the token used.
      ASSERT_NO_FATAL_FAILURE(refresh_once(*this, files));
      refresh = auth->refresh_client.current();
    } else {
      refresh = kept_to(false, [&] { return auth->refresh_connection(); });
    }
    const std::optional<api::GatewayClient> sign_in = kept_to(c.sign_in_same, [&] { return auth->own_client(); });
    ASSERT_TRUE(refresh.has_value());
    ASSERT_TRUE(sign_in.has_value());
    ASSERT_EQ(refresh->address == env.settings.addresses.front(), c.refresh_same);
    ASSERT_EQ(sign_in->address == env.settings.addresses.front(), c.sign_in_same);

    std::optional<client_common::GatewayAddress> read_on;
    auto read = [&read_on](const api::GatewayClient& client) -> boost::asio::awaitable<common::Result<int>> {
      read_on = client.address;
      client.channel.abort();  // what a call that fails for the network does to its connection
      co_return common::Error("connection closed: Connection reset by peer");
    };
    EXPECT_FALSE(runner.run(read_on_gateway(*state, read)).ok());
    ASSERT_TRUE(read_on == env.settings.addresses.front());

    EXPECT_EQ(sign_in->channel.aborted(), c.sign_in_same) << "the sign-in's connection";
    EXPECT_EQ(auth->gateway_client.current().has_value(), !c.sign_in_same) << "the sign-in's connection kept";
    EXPECT_EQ(refresh->channel.aborted(), c.refresh_same) << "the refresh's connection";
    EXPECT_EQ(auth->refresh_client.current().has_value(), !c.refresh_same) << "the refresh's connection kept";
  }
}

// A drop of the gateway connections made while a token refresh is on the
// wire (a connect's rollback past its limit or at the daemon's stop, the drop
// after a connect's tunnel) leaves the refresh to its answer, which is kept
// (the provider spent the old refresh token when the request arrived), and
// drops the refresh's connection once it has ended; with no refresh on the
// wire that connection goes at once.
TEST_F(ConnectFlowTest, ADropLeavesARefreshOnTheWireToItsEndThenDropsItsConnection) {
  boost::asio::thread_pool files(1);  // the token file's writes
  ASSERT_NO_FATAL_FAILURE(refresh_once(*this, files));
  const std::optional<api::GatewayClient> idle = auth->refresh_client.current();
  ASSERT_TRUE(idle.has_value());
  drop_gateway_connections(*state);
  EXPECT_TRUE(idle->channel.aborted());
  EXPECT_FALSE(auth->refresh_client.current().has_value());

  auth->state->tokens.access_expires_at = now_secs() - 5;
  const std::string spent = auth->state->tokens.refresh_token;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  testing::Script held{std::nullopt, {}, false, 1};
  held.arrived = [arrived] { *arrived = true; };
  held.hold = [release] { return release->load(); };
  env.provider->script("Refresh", held);
  auto refresh = std::async(std::launch::async, [this] { return runner.run(auth->refresh_access_token()); });
  EXPECT_TRUE(test::eventually([&] { return arrived->load(); }));
  const std::optional<api::GatewayClient> used = auth->refresh_client.current();
  ASSERT_TRUE(used.has_value());
  drop_gateway_connections(*state);
  EXPECT_FALSE(used->channel.aborted()) << "the refresh on the wire was cut";
  *release = true;
  const common::Status outcome = refresh.get();
  EXPECT_TRUE(outcome.ok()) << outcome.error().chain_text();
  const auto kept = runner.run(auth->current_state());
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->tokens.refresh_token, spent) << "the answer was not kept";
  EXPECT_TRUE(used->channel.aborted()) << "its connection outlived the refresh";
  EXPECT_FALSE(auth->refresh_client.current().has_value());
}

// With the kill switch on and a token refresh on the wire (here the refresh
// lock is held), a connect lets the gateway through at once (every policy
// admits the daemon's own connections: the refresh is not cut), but narrows
// the policy to the WireGuard endpoint and brings the tunnel up only once the
// refresh has ended; or fails at its limit, rolled back to the blocked policy.
TEST_F(ConnectFlowTest, AConnectLetsTheGatewayThroughAtOnceAndNarrowsOnlyOnceARefreshOnTheWireHasEnded) {
  struct Case {
    const char* name;
    bool refresh_ends;
  };
  const Case cases[] = {{"the refresh outlasts the connect's limit", false}, {"the refresh ends", true}};
  auto applies = [this] {
    std::lock_guard lock(firewall->mutex);
    return firewall->applies_seen;
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(firewall->mutex);
      firewall->applied.clear();
      firewall->applies_seen = 0;
    }
    test::LogCapture logs;
    std::optional<common::AsyncMutex::Guard> refresh = auth->refresh_lock.try_lock();
    ASSERT_TRUE(refresh) << c.name;
    ConnectOptions options;
    options.refresh_wait = c.refresh_ends ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(1s);
    std::atomic<bool> done{false};
    int applied_meanwhile = -1;
    // The refresh ends once the connect waits for it (or has ended).
    std::thread refresh_end([&] {
      EXPECT_TRUE(test::eventually([&] {
        return done.load() || logs.peek().find("Waiting for the token refresh on the wire") != std::string::npos;
      }));
      applied_meanwhile = applies();
      if (c.refresh_ends) refresh->unlock();
    });
    auto reply = runner.run(establish_connection(*state, "", std::move(options)));
    done = true;
    refresh_end.join();
    refresh.reset();
    EXPECT_EQ(applied_meanwhile, 1) << c.name << ": the connecting policy alone, before the refresh ended";
    if (c.refresh_ends) {
      EXPECT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
      EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "connecting", "connected"})) << c.name;
      disconnect();
    } else {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.error().message(),
                "Connect gave up after 1 s waiting for a token refresh in progress to end; nothing was changed, try "
                "again");
      EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "blocked"})) << c.name;
      expect_rolled_back(c.name);
    }
  }
}

TEST_F(ConnectFlowTest, GatewayClientCache) {
  {
    test::LogCapture logs;
    auto first = runner.run(gateway_client(*state));
    auto second = runner.run(gateway_client(*state));
    ASSERT_TRUE(first.ok() && second.ok());
    // Counted while it is open: the invalidation resets it, perhaps before the
    // provider has finished its side of the handshake (which it counts a
    // moment after the client sees the connection open).
    EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == 1; }));
    runner.run(invalidate_gateway_client(*state));
    runner.run(invalidate_gateway_client(*state));
    EXPECT_EQ(logs.count("Caching new gateway client: address=" + env.provider->address()), 1);
    EXPECT_EQ(logs.count("Using cached gateway client: address=" + env.provider->address()), 1);
    EXPECT_EQ(logs.count("Invalidating cached gateway client: address=" + env.provider->address()), 1);
    EXPECT_EQ(logs.count("Invalidating cached gateway client: cache already empty"), 1);
    EXPECT_EQ(env.provider->connections(), 1);
  }

  // Reconnect fills an empty cache, to an address that need not be configured.
  const std::string other = env.provider->address_as("localhost");
  auto re = runner.run(reconnect_gateway_client(*state, test::address(other)));
  ASSERT_TRUE(re.ok()) << re.error().chain_text();
  EXPECT_EQ(state->gateway_client.current()->address.text(), other);

  // A failed reconnect leaves the cached client in place.
  auto bad = runner.run(reconnect_gateway_client(*state, test::address("https://127.0.0.1:1")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find<api::ApiError>()->kind(), api::ApiError::Kind::Connect);
  EXPECT_EQ(state->gateway_client.current()->address.text(), other);

  // Get-or-create that fails caches nothing.
  runner.run(invalidate_gateway_client(*state));
  state->gateway_settings.addresses = test::addresses({"https://127.0.0.1:1"});
  EXPECT_FALSE(runner.run(gateway_client(*state)).ok());
  EXPECT_FALSE(state->gateway_client.current().has_value());
}

// The gateway's ConnectVpn reply, replaced.
gateway::v1::ConnectVpnResponse gateway_reply(std::vector<std::uint8_t> address, std::string endpoint,
                                              std::uint32_t port) {
  gateway::v1::ConnectVpnResponse r;
  r.wg_config.emplace();
  r.wg_config->address = std::move(address);
  r.wg_config->pubkey.assign(32, 0x42);
  r.wg_config->endpoint_address = std::move(endpoint);
  r.wg_config->endpoint_port = port;
  return r;
}

TEST_F(ConnectFlowTest, GatewayRepliesTheFlowCannotUse) {
  struct Case {
    const char* name;
    bool kill_switch_on;
    gateway::v1::ConnectVpnResponse reply;
    std::string error;  // prefix of the outermost text
    std::vector<std::string> policies;
    int tunnels_built;
    const char* log = "";
  };
  const Case cases[] = {
      {"no configuration", true, gateway::v1::ConnectVpnResponse{}, "No WireGuard config in response",
       {"connecting", "blocked"}, 0},
      {"IPv6 assigned address", true, gateway_reply(std::vector<std::uint8_t>(16, 1), "127.0.0.1"),
       "Invalid IP address length", {"connecting", "blocked"}, 0},
      {"endpoint name that does not resolve", true, gateway_reply({10, 8, 0, 2}, "no-such-host.invalid"),
       "resolve endpoint address: no-such-host.invalid:51820", {"connecting", "blocked"}, 0},
      {"IPv6 endpoint", true, gateway_reply({10, 8, 0, 2}, "2001:db8::1"), "", {"connecting", "blocked"}, 0},
      {"IPv6 endpoint, kill switch off", false, gateway_reply({10, 8, 0, 2}, "2001:db8::1"), "", {}, 0},
      {"unspecified assigned address, kill switch off", false, gateway_reply({0, 0, 0, 0}, "127.0.0.1"),
       "VPN assigned IP not available", {}, 1, "Gateway returned unspecified assigned IP after connect"},
      {"unspecified assigned address, kill switch on", true, gateway_reply({0, 0, 0, 0}, "127.0.0.1"), "",
       {"connecting", "connecting", "blocked"}, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kill_switch->configure(c.kill_switch_on, false).ok());
    firewall->applied.clear();
    dns->configured.clear();
    const std::size_t built_before = wg->shared->connects.size();
    ConnectOptions options;
    const auto reply = c.reply;
    options.connect_call = [reply](const api::GatewayClient&, gateway::v1::ConnectVpnRequest, std::string)
        -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> { co_return reply; };
    test::LogCapture logs;
    auto out = runner.run(establish_connection(*state, "", options));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << c.name << ": " << out.error().message();
    EXPECT_EQ(policy_kinds(), c.policies) << c.name;
    EXPECT_EQ(wg->shared->connects.size() - built_before, static_cast<std::size_t>(c.tunnels_built)) << c.name;
    EXPECT_TRUE(dns->configured.empty()) << c.name;
    if (*c.log) {
      EXPECT_EQ(logs.count(c.log), 1) << c.name;
    }
    expect_rolled_back(c.name);
  }
}

TEST_F(ConnectFlowTest, EndpointPortKeepsItsLow16Bits) {
  ConnectOptions options;
  options.connect_call = [](const api::GatewayClient&, gateway::v1::ConnectVpnRequest request, std::string)
      -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
    EXPECT_EQ(request.public_key.size(), 32u);
    co_return gateway_reply({10, 66, 77, 5}, "127.0.0.1", 51820 + 65536);
  };
  auto out = runner.run(establish_connection(*state, "", options));
  ASSERT_TRUE(out.ok()) << out.error().chain_text();
  EXPECT_EQ(out->assigned_ip, "10.66.77.5");
  EXPECT_EQ(vpn->connection_info()->endpoint_port, 51820);
  EXPECT_EQ(dns->configured.back().second, (std::vector<std::string>{"10.66.64.1"}));
}

TEST(GatewayAssignment, ReplyChecks) {
  auto reply_with = [](std::vector<std::uint8_t> address, std::uint32_t port) {
    gateway::v1::ConnectVpnResponse r;
    r.wg_config.emplace();
    r.wg_config->address = std::move(address);
    r.wg_config->pubkey.assign(32, 1);
    r.wg_config->endpoint_address = "wg.example.net";
    r.wg_config->endpoint_port = port;
    return r;
  };
  EXPECT_EQ(read_gateway_assignment(gateway::v1::ConnectVpnResponse{}).error().message(),
            "No WireGuard config in response");
  for (std::size_t n : {0u, 3u, 5u, 16u}) {
    EXPECT_EQ(read_gateway_assignment(reply_with(std::vector<std::uint8_t>(n, 1), 51820)).error().message(),
              "Invalid IP address length")
        << n;
  }
  auto ok = read_gateway_assignment(reply_with({10, 66, 77, 5}, 51820 + 65536));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->assigned_ip, vpn::Ipv4Address(10, 66, 77, 5));
  EXPECT_EQ(ok->endpoint_port, 51820);  // the low 16 bits
  EXPECT_EQ(ok->endpoint_host, "wg.example.net");
  EXPECT_EQ(ok->gateway_public_key.size(), 32u);
}

TEST_F(ConnectFlowTest, WithTheDriverStandIn) {
  qorvane::testing::TempDir platform;
  qorvane::testing::ScopedEnv env_dir("QORVANE_PLATFORM_DIR", platform.path().string());
  const auto record = platform / "wireguard" / "adapters" / "qorvane0.json";

  // The library cannot be loaded: an ordinary connect failure, rolled back to the blocked policy.
  qorvane::testing::TempDir empty;
  state->vpn = std::make_shared<vpn::VpnManager>(
      std::make_shared<adapters::wg::NtWireGuard>("qorvane0", adapters::wg::library_loader(empty.path())));
  auto failed = connect("");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("create WireGuard interface: Failed to load WireGuard library: ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "connecting", "blocked"}));
  EXPECT_EQ(state->vpn->state(), VpnState::Disconnected);

  // The library from the binaries folder: the interface is recorded, then removed on disconnect.
  state->vpn = std::make_shared<vpn::VpnManager>(adapters::wg::new_wireguard_adapter());
  auto reply = connect(without_scheme(env.provider->address()));
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  std::ifstream in(record);
  auto r = nlohmann::json::parse(in);
  EXPECT_EQ(r["up"], true);
  EXPECT_EQ(r["addresses"], nlohmann::json::array({"10.8.0.2/32"}));
  EXPECT_EQ(r["peer"]["endpoint"], "127.0.0.1:51820");
  EXPECT_EQ(r["peer"]["persistent_keepalive"], 25);
  EXPECT_EQ(r["peer"]["allowed_ips"], nlohmann::json::array({"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(r["mtu"].is_null());
  ASSERT_TRUE(state->vpn->disconnect().ok());
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A job on a blocking pool of one thread that keeps the thread until
// released: the blocking steps posted after it wait behind it.
class PoolHold {
 public:
  PoolHold() = default;
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;
  ~PoolHold() { release(); }

  // Once: later calls do nothing.
  void put_on(boost::asio::thread_pool& pool) {
    if (put_.exchange(true)) return;
    boost::asio::post(pool, [released = released_, reached = reached_] {
      *reached = true;
      released.wait();
    });
  }
  bool reached() const { return *reached_; }
  void release() {
    if (!done_.exchange(true)) go_.set_value();
  }

 private:
  std::promise<void> go_;
  std::shared_future<void> released_ = go_.get_future().share();
  std::shared_ptr<std::atomic<bool>> reached_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> put_{false};
  std::atomic<bool> done_{false};
};

// What end_connection needs beside the state: a blocking pool and the
// backend, which borrows the fixture's state.
struct EndingRig {
  explicit EndingRig(ServiceState& state)
      : borrowed(&state, [](ServiceState*) {}), backend(build_backend(borrowed)) {
    extensions.insert(rpc::BlockingPool{&pool});
  }
  boost::asio::thread_pool pool{1};
  rpc::Extensions extensions;
  std::shared_ptr<ServiceState> borrowed;
  std::shared_ptr<grpc::Backend> backend;
};

// The loop a test runs its requests on (a connect, a disconnect, a lost
// tunnel's end) and drives itself, with what end_connection needs. The rig
// goes first: its pool's last work posts to the loop.
struct DrivenRig {
  explicit DrivenRig(ServiceState& state) : rig(state) {}
  // Runs the loop until `done` (at most a minute); whether it came.
  bool drive(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    return done();
  }
  // Runs all that is ready now, and all it makes ready.
  void settle() {
    io.restart();
    while (io.poll() != 0) {
    }
  }
  static void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  }
  // The cached gateway connections made on the loop go on it.
  void drop_gateway_connections_on_the_loop(ServiceState& state) {
    bool dropped = false;
    boost::asio::co_spawn(io, invalidate_gateway_client(state), [&dropped](std::exception_ptr) { dropped = true; });
    EXPECT_TRUE(drive([&] { return dropped; }));
    settle();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  EndingRig rig;
};

// Runs `hook` (or nothing) whenever a tunnel of the fake is removed.
void on_tunnel_removal(test::FakeWireGuard& wg, std::function<void()> hook) {
  std::lock_guard lock(wg.shared->mutex);
  wg.shared->on_remove = std::move(hook);
}

boost::asio::awaitable<void> connect_into(ServiceState* state,
                                          std::optional<common::Result<client::v1::ConnectVpnResponse>>* out,
                                          std::string id = {}) {
  auto flow = establish_connection(*state, std::move(id));
  out->emplace(co_await std::move(flow));
}

boost::asio::awaitable<void> disconnect_into(std::shared_ptr<ServiceState> state, std::shared_ptr<grpc::Backend> backend,
                                             rpc::Extensions extensions, std::optional<common::Status>* out) {
  ConnectionEnd end;
  auto ended = end_connection(std::move(state), std::move(backend), std::move(extensions), std::move(end));
  out->emplace(co_await std::move(ended));
}

// Connected; a disconnect, and a connect that comes while it is under way,
// wherever it is: the disconnect answers for what it did (the tunnel gone,
// the blocked policy in force), never with what the connect met, and the
// connect begins once the disconnect is done and comes up after it. The
// disconnect is held at a step by keeping its blocking pool busy; the test
// drives the loop both requests run on, so the connect runs as far as it
// can before the disconnect goes on.
TEST_F(ConnectFlowTest, AConnectThatComesWhileADisconnectRunsLeavesTheDisconnectItsSuccess) {
  namespace asio = boost::asio;
  enum class Hold { None, WhileTheTunnelIsUp, AfterTheTunnelWent };
  struct Case {
    const char* name;
    Hold hold;
  };
  const Case cases[] = {
      {"as the disconnect starts", Hold::None},
      {"while the disconnect has still to take the tunnel down", Hold::WhileTheTunnelIsUp},
      {"after the tunnel went, before the blocked policy", Hold::AfterTheTunnelWent},
  };
  DrivenRig driven(*state);
  asio::io_context& io = driven.io;
  EndingRig& rig = driven.rig;
  asio::thread_pool& pool = rig.pool;
  const rpc::Extensions& extensions = rig.extensions;
  const std::shared_ptr<ServiceState>& borrowed = rig.borrowed;
  const auto& backend = rig.backend;
  const auto rethrow = &DrivenRig::rethrow;
  const auto drive = [&driven](const std::function<bool()>& done) { return driven.drive(done); };
  std::optional<common::Result<client::v1::ConnectVpnResponse>> connected;
  std::optional<common::Status> disconnected;
  const auto start_connect = [&] {
    connected.reset();
    asio::co_spawn(io, connect_into(state.get(), &connected), rethrow);
  };
  const auto start_disconnect = [&] {
    disconnected.reset();
    asio::co_spawn(io, disconnect_into(borrowed, backend, extensions, &disconnected), rethrow);
  };
  const auto applied = [this] {
    std::lock_guard lock(firewall->mutex);
    return firewall->applied.size();
  };
  const auto reverts = [this] {
    std::lock_guard lock(dns->mutex);
    return dns->reverted.size();
  };
  const auto set_on_remove = [this](std::function<void()> hook) { on_tunnel_removal(*wg, std::move(hook)); };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_connect();
    ASSERT_TRUE(drive([&] { return connected.has_value(); }));
    ASSERT_TRUE(connected->ok()) << connected->error().chain_text();
    ASSERT_EQ(vpn->state(), VpnState::Connected);
    const std::size_t policies_before = applied();
    const std::size_t reverts_before = reverts();

    PoolHold hold;
    if (c.hold == Hold::WhileTheTunnelIsUp) hold.put_on(pool);
    if (c.hold == Hold::AfterTheTunnelWent) set_on_remove([&hold, &pool] { hold.put_on(pool); });
    start_disconnect();
    if (c.hold != Hold::None) {
      ASSERT_TRUE(drive([&] { return hold.reached() && reverts() > reverts_before; }));
      EXPECT_EQ(vpn->state(), c.hold == Hold::AfterTheTunnelWent ? VpnState::Disconnected : VpnState::Connected);
    }
    start_connect();
    // Whatever the connect does before the disconnect goes on, it does now.
    driven.settle();
    hold.release();
    ASSERT_TRUE(drive([&] { return connected.has_value() && disconnected.has_value(); }));
    set_on_remove(nullptr);

    EXPECT_TRUE(disconnected->ok()) << disconnected->error().message();
    ASSERT_TRUE(connected->ok()) << connected->error().chain_text();
    EXPECT_EQ(vpn->state(), VpnState::Connected);
    EXPECT_EQ(wg->shared->live_tunnels, 1);
    // The disconnect's blocked policy, then the connect's, in that order.
    std::vector<std::string> kinds = policy_kinds();
    kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(policies_before));
    EXPECT_EQ(kinds, (std::vector<std::string>{"blocked", "connecting", "connecting", "connected"}));

    start_disconnect();
    ASSERT_TRUE(drive([&] { return disconnected.has_value(); }));
    ASSERT_TRUE(disconnected->ok()) << disconnected->error().message();
  }
  driven.drop_gateway_connections_on_the_loop(*state);
}

// A disconnect, or the loss of the tunnel, that meets a connect between its
// tunnel coming up and its answer: the connect answers that it was ended,
// never "connected", whatever its probe found (an address fetched once the
// routes were back came from outside the tunnel), and the daemon is left
// disconnected. The answer waits for a disconnect under way to end. A
// disconnect after the answer ends the connection it answered for.
TEST_F(ConnectFlowTest, AConnectEndedBeforeItAnswersSaysSoWhateverItsProbeFound) {
  namespace asio = boost::asio;
  enum class Moment {
    BeforeTheFetch,          // the disconnect is done before the probe asks
    DuringTheFetch,          // the disconnect is done while the fetch is under way
    DisconnectUnderWay,      // the fetch answers while the disconnect has still to take the tunnel down
    TunnelLostDuringTheFetch,
    TunnelDownDuringTheFetch,  // down (its routes gone) before its loss is told
    AfterTheAnswer,
  };
  struct Case {
    const char* name;
    Moment moment;
  };
  const Case cases[] = {
      {"a disconnect before the fetch", Moment::BeforeTheFetch},
      {"a disconnect during the fetch", Moment::DuringTheFetch},
      {"a disconnect under way when the fetch answers", Moment::DisconnectUnderWay},
      {"the tunnel lost during the fetch", Moment::TunnelLostDuringTheFetch},
      {"the tunnel down during the fetch, its loss not told", Moment::TunnelDownDuringTheFetch},
      {"a disconnect after the answer", Moment::AfterTheAnswer},
  };
  DrivenRig driven(*state);
  asio::io_context& io = driven.io;
  EndingRig& rig = driven.rig;
  asio::thread_pool& pool = rig.pool;
  const rpc::Extensions& extensions = rig.extensions;
  const std::shared_ptr<ServiceState>& borrowed = rig.borrowed;
  const auto& backend = rig.backend;
  watch_tunnel_loss(borrowed, backend, io.get_executor(), &pool);
  const auto rethrow = &DrivenRig::rethrow;
  const auto drive = [&driven](const std::function<bool()>& done) { return driven.drive(done); };
  const auto reverts = [this] {
    std::lock_guard lock(dns->mutex);
    return dns->reverted.size();
  };
  std::optional<common::Result<client::v1::ConnectVpnResponse>> connected;
  std::optional<common::Status> disconnected;
  PoolHold* hold = nullptr;
  const auto start_disconnect = [&] {
    disconnected.reset();
    asio::co_spawn(io, disconnect_into(borrowed, backend, extensions, &disconnected), rethrow);
  };
  // Inside a probe step, on the loop the disconnect runs on too.
  const auto wait_until = [](std::function<bool()> done) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 12000 && !done(); ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  const std::string outside_address = "192.0.2.77";  // what a fetch from outside the tunnel reports
  std::atomic<bool> fetched{false};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolHold held;
    hold = &held;
    fetched = false;
    const std::size_t tunnels_before = wg->shared->connects.size();
    const std::size_t reverts_before = reverts();
    ConnectOptions options;
    options.probe = ProbeOps::real();
    auto real_reconnect = options.probe.reconnect;
    options.probe.reconnect = [&, real_reconnect, moment = c.moment](ServiceState& st, client_common::GatewayAddress address)
        -> asio::awaitable<common::Result<api::GatewayClient>> {
      if (moment == Moment::BeforeTheFetch && !disconnected) {
        start_disconnect();
        co_await wait_until([&] { return disconnected.has_value(); });
      }
      co_return co_await real_reconnect(st, std::move(address));
    };
    options.probe.get_my_ip = [&, moment = c.moment](api::GatewayClient client)
        -> asio::awaitable<common::Result<std::string>> {
      auto ip = co_await client.get_my_ip();
      if (moment == Moment::DuringTheFetch) {
        start_disconnect();
        co_await wait_until([&] { return disconnected.has_value(); });
        ip = outside_address;
      } else if (moment == Moment::DisconnectUnderWay) {
        // The disconnect reverts the DNS, then waits for the pool to take the tunnel down.
        hold->put_on(pool);
        start_disconnect();
        co_await wait_until([&] { return hold->reached() && reverts() > reverts_before; });
        ip = outside_address;
      } else if (moment == Moment::TunnelLostDuringTheFetch) {
        EXPECT_TRUE(wg->shared->lose(tunnels_before, "signal 9"));
      } else if (moment == Moment::TunnelDownDuringTheFetch) {
        // A fetch made once the routes into the tunnel were gone went outside it.
        std::lock_guard lock(wg->shared->mutex);
        wg->shared->down.insert(tunnels_before);
        ip = outside_address;
      }
      fetched = true;
      co_return ip;
    };
    connected.reset();
    asio::co_spawn(
        io,
        [&, opts = std::move(options)]() mutable -> asio::awaitable<void> {
          connected.emplace(co_await establish_connection(*state, "", std::move(opts)));
        },
        rethrow);
    ASSERT_TRUE(drive([&] { return fetched.load(); }));
    if (c.moment == Moment::DisconnectUnderWay) {
      // All the connect can do while the disconnect is held, it does now: it
      // does not answer before the disconnect has ended.
      io.restart();
      while (io.poll() != 0) {
      }
      EXPECT_FALSE(connected.has_value());
      EXPECT_EQ(vpn->state(), VpnState::Connected);
      held.release();
    }
    ASSERT_TRUE(drive([&] { return connected.has_value(); }));
    if (c.moment == Moment::AfterTheAnswer) {
      ASSERT_TRUE(connected->ok()) << connected->error().chain_text();
      EXPECT_FALSE(connected->value().external_ip.empty());
      EXPECT_EQ(vpn->state(), VpnState::Connected);
      start_disconnect();
    } else {
      if (connected->ok()) {
        ADD_FAILURE() << "answered: connected, external IP \"" << connected->value().external_ip << "\"";
      } else {
        EXPECT_EQ(connected->error().message(), vpn::ATTEMPT_ENDED);
      }
    }
    // Every end of a connection has run (a lost tunnel's is posted; one
    // whose loss was not told, the connect took down itself).
    if (c.moment != Moment::TunnelLostDuringTheFetch && c.moment != Moment::TunnelDownDuringTheFetch) {
      ASSERT_TRUE(drive([&] { return disconnected.has_value(); }));
      EXPECT_TRUE(disconnected->ok()) << disconnected->error().message();
    }
    ASSERT_TRUE(drive([&] { return vpn->state() == VpnState::Disconnected && wg->shared->live_tunnels == 0; }));
    EXPECT_FALSE(vpn->connection_info());
    EXPECT_EQ(policy_kinds().back(), "blocked");
    disconnected.reset();
    hold = nullptr;
  }
  driven.drop_gateway_connections_on_the_loop(*state);
}

// A disconnect drops the gateway connections made through the tunnel before
// the tunnel goes, while it still carries their resets (so the provider lets
// go of a handshake under way at once), and a copy of the cached client
// handed out before (a read that had taken it, its call not yet made) opens
// no connection of its own afterwards: made in the gap, over routes being
// taken down, such a connection waited out its 5 s connect limit. The read
// is made again on a fresh connection.
TEST_F(ConnectFlowTest, ADisconnectDropsTheGatewayConnectionsBeforeTheTunnelGoesAndTheirCopiesOpenNoOther) {
  EndingRig rig(*state);
  auto reply = connect("");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  auto cached = runner.run(gateway_client(*state));
  ASSERT_TRUE(cached.ok()) << cached.error().chain_text();
  const api::GatewayClient copy = *cached;
  auto sign_in = runner.run(auth->own_client());
  ASSERT_TRUE(sign_in.ok());
  std::atomic<int> dropped_at_removal{-1};
  on_tunnel_removal(*wg, [&] { dropped_at_removal = copy.channel.aborted() && sign_in->channel.aborted() ? 1 : 0; });
  auto ended = runner.run(end_connection(rig.borrowed, rig.backend, rig.extensions, ConnectionEnd{}));
  on_tunnel_removal(*wg, nullptr);
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(dropped_at_removal.load(), 1) << "the tunnel went before its gateway connections were dropped";

  const int connections = env.provider->connections();
  auto late = runner.run(copy.get_my_ip());
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("channel aborted"), std::string::npos) << late.error().message();
  EXPECT_EQ(env.provider->connections(), connections) << "the dropped client opened a connection of its own";
  auto again = runner.run(read_on_gateway(*state, [](const api::GatewayClient& c) { return c.get_my_ip(); }));
  ASSERT_TRUE(again.ok()) << again.error().chain_text();
  EXPECT_EQ(*again, "127.0.0.1");
}

// A disconnect that comes while a connect is still talking to the provider
// (its server list or its ConnectVpn held there, no tunnel yet) cancels the
// connect: the connect says so, never what the disconnect's drop of the
// gateway connections made of its call, and the disconnect succeeds. With no
// tunnel no gateway connection runs through one: the connections go once the
// attempt has ended. The disconnect is held at its release of the attempt;
// the test drives the loop both requests run on, so the connect does all it
// can before the disconnect goes on.
TEST_F(ConnectFlowTest, ADisconnectBeforeTheTunnelCancelsTheConnectWhoseProviderCallItFinds) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    const char* held_method;  // held at the provider until the disconnect is done
    const char* server;
  };
  const Case cases[] = {
      {"the server list of a connect to a server ID", "ListGateways", "de-fra-1"},
      {"the ConnectVpn of a connect on the cached connection", "ConnectVpn", ""},
  };
  DrivenRig driven(*state);
  EndingRig& rig = driven.rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.provider->clear_scripts();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    testing::Script held{std::nullopt, {}, false, 1};
    held.arrived = [arrived] { *arrived = true; };
    held.hold = [release] { return release->load(); };
    env.provider->script(c.held_method, held);

    std::optional<common::Result<client::v1::ConnectVpnResponse>> connected;
    asio::co_spawn(driven.io, connect_into(state.get(), &connected, c.server), &DrivenRig::rethrow);
    ASSERT_TRUE(driven.drive([&] { return arrived->load(); }));
    ASSERT_EQ(vpn->state(), VpnState::Connecting);

    PoolHold hold;
    hold.put_on(rig.pool);
    std::optional<common::Status> disconnected;
    asio::co_spawn(driven.io, disconnect_into(rig.borrowed, rig.backend, rig.extensions, &disconnected),
                   &DrivenRig::rethrow);
    ASSERT_TRUE(driven.drive([&] { return hold.reached(); }));
    // Whatever the connect does before the disconnect ends its attempt, it does now.
    driven.settle();
    hold.release();
    *release = true;
    ASSERT_TRUE(driven.drive([&] { return connected.has_value() && disconnected.has_value(); }));

    EXPECT_TRUE(disconnected->ok()) << disconnected->error().message();
    ASSERT_FALSE(connected->ok());
    EXPECT_EQ(connected->error().message(), vpn::ATTEMPT_ENDED) << connected->error().chain_text();
    expect_rolled_back(c.name);
  }
  driven.drop_gateway_connections_on_the_loop(*state);
}

// A connect that a disconnect ended while it was still on its way to the
// provider (its connection to the gateway being made, the connecting policy
// in force) sends no ConnectVpn once it goes on: the provider would admit
// its key after the next attempt's, and the assigned address would then lead
// to a key that no tunnel holds. The loop the gateway connections run on is
// held until the disconnect is done.
TEST_F(ConnectFlowTest, AConnectEndedBeforeItsProviderCallSendsNone) {
  test::AsyncRunner gateway_loop;
  state->gateway_settings.executor = gateway_loop.loop();
  std::promise<void> go;
  boost::asio::post(gateway_loop.loop(), [held = go.get_future().share()] { held.wait(); });
  const auto policies = [this] {
    std::lock_guard lock(firewall->mutex);
    return firewall->applied.size();
  };
  const std::size_t policies_before = policies();
  const int calls_before = env.provider->calls("ConnectVpn");
  auto connecting = std::async(std::launch::async, [&] {
    return runner.run(establish_connection(*state, without_scheme(env.provider->address())));
  });
  ASSERT_TRUE(test::eventually([&] { return policies() > policies_before; })) << "no connecting policy";

  EndingRig rig(*state);
  const common::Status ended = runner.run(end_connection(rig.borrowed, rig.backend, rig.extensions, ConnectionEnd{}));
  go.set_value();
  const auto reply = connecting.get();
  state->gateway_settings.executor.reset();
  EXPECT_TRUE(ended.ok()) << ended.error().message();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), vpn::ATTEMPT_ENDED) << reply.error().chain_text();
  EXPECT_EQ(env.provider->calls("ConnectVpn"), calls_before) << "the ended connect sent its ConnectVpn";
  expect_rolled_back("ended before its provider call");
}

// A policy that admits the daemon's own connections (every policy, on a
// backend that knows them by their mark) strands none of them: the gateway
// connections kept from before a connect carry its calls as with the kill
// switch off, and stay across its rollback to the blocked policy. Only a
// firewall whose commits need fresh connections (one that lets the gateway
// through by address alone) has them let go after each commit.
TEST_F(ConnectFlowTest, APolicyChangeKeepsTheGatewayConnectionsItAdmits) {
  struct Case {
    const char* name;
    bool kill_switch_on;
    bool firewall_needs_fresh;
    bool kept;
  };
  const Case cases[] = {
      {"kill switch on, the daemon's own connections admitted", true, false, true},
      {"kill switch off", false, true, true},
      {"kill switch on, a firewall that needs fresh connections", true, true, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kill_switch->configure(c.kill_switch_on, false).ok()) << c.name;
    {
      std::lock_guard lock(firewall->mutex);
      firewall->needs_fresh_connections = c.firewall_needs_fresh;
      firewall->applied.clear();
    }
    auto cached = runner.run(gateway_client(*state));
    ASSERT_TRUE(cached.ok()) << c.name << ": " << cached.error().chain_text();
    auto sign_in = runner.run(auth->own_client());
    ASSERT_TRUE(sign_in.ok()) << c.name << ": " << sign_in.error().chain_text();

    test::LogCapture logs;
    std::optional<bool> sign_in_kept_at_the_call;
    int cached_used = -1;
    int cached_anew = -1;
    ConnectOptions options;
    options.connect_call = [&](const api::GatewayClient&, gateway::v1::ConnectVpnRequest,
                               std::string) -> boost::asio::awaitable<common::Result<gateway::v1::ConnectVpnResponse>> {
      cached_used = logs.count("Using cached gateway client: address=" + env.provider->address());
      cached_anew = logs.count("Caching new gateway client");
      sign_in_kept_at_the_call = auth->gateway_client.current().has_value();
      co_return common::Error("refused by the test");
    };
    auto reply = runner.run(establish_connection(*state, "", std::move(options)));
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().message(), "refused by the test") << c.name;
    expect_rolled_back(c.name);
    if (c.kill_switch_on) {
      EXPECT_EQ(policy_kinds(), (std::vector<std::string>{"connecting", "blocked"})) << c.name;
    }

    EXPECT_EQ(cached_used, c.kept ? 1 : 0) << c.name << ": the ConnectVpn went on the kept connection";
    EXPECT_EQ(cached_anew, c.kept ? 0 : 1) << c.name;
    EXPECT_EQ(sign_in_kept_at_the_call, std::optional<bool>(c.kept)) << c.name;
    // After the rollback's blocked policy.
    EXPECT_EQ(auth->gateway_client.current().has_value(), c.kept) << c.name;
    EXPECT_EQ(state->gateway_client.current().has_value(), c.kept) << c.name;
    // Let go, never cut: a call under way on one ends as it would.
    EXPECT_FALSE(cached->channel.aborted()) << c.name;
    EXPECT_FALSE(sign_in->channel.aborted()) << c.name;
    ASSERT_TRUE(runner.run(cached->get_my_ip()).ok()) << c.name;
    runner.run(invalidate_gateway_client(*state));
  }
}

}  // namespace
}  // namespace qorvane::clientd::app
